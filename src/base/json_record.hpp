#pragma once
// Declarative reading of typed records from JSON: a record names its fields once, in
// declaration order, and the reader applies the same rules to every record:
// - strict by shape: the wrong kind of value fails the whole text;
// - an object's keys come in any order; a known key given twice is refused ("duplicate
//   field `k`"); an unknown key is skipped with its value (or refused by a strict record);
//   a missing required key is refused ("missing field `k`"), the first in declaration order;
// - optional fields (std::optional) are absent when missing or null;
// - the array form lists the values in declaration order; only trailing defaulted fields may
//   be left out ("invalid length n, expected struct R with m elements"), and an element
//   beyond the last field is refused as "trailing characters".
//
// A record type R opts in by a function found by argument-dependent lookup:
//     constexpr auto json_record(json::Tag<R>) {
//       return json::record<R>("R", json::required("a", &R::a), json::optional("b", &R::b));
//     }
// Other value types may provide `json::JsonStatus json_read(json::Reader&, T&)` the same way.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_reader.hpp"

namespace morvi::json {

// The exact text of one JSON value, kept unparsed.
struct RawValue {
  std::string text;
  bool operator==(const RawValue&) const = default;
};

template <class T>
struct Tag {};

enum class Presence : std::uint8_t {
  Required,   // must be given
  Optional,   // std::optional member: missing or null is absent; the array form must give it
  Defaulted,  // missing keeps the default; may be left out at the end of the array form
};

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

template <class R, class M>
struct Field {
  std::string_view name;
  M R::*member;
  Presence presence;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view name, M R::*member) {
  return {name, member, Presence::Required};
}
template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view name, std::optional<M> R::*member) {
  return {name, member, Presence::Optional};
}
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view name, M R::*member) {
  return {name, member, Presence::Defaulted};
}

template <class R, class... M>
struct RecordSpec {
  std::string_view name;
  UnknownKeys unknown_keys;
  std::tuple<Field<R, M>...> fields;
};

template <class R, class... M>
constexpr RecordSpec<R, M...> record(std::string_view name, Field<R, M>... fields) {
  return {name, UnknownKeys::Skip, {fields...}};
}
// A record whose object form refuses keys it does not have.
template <class R, class... M>
constexpr RecordSpec<R, M...> strict_record(std::string_view name, Field<R, M>... fields) {
  return {name, UnknownKeys::Refuse, {fields...}};
}

template <class T>
concept JsonRecord = requires { json_record(Tag<T>{}); };

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class Tuple, class F, std::size_t... I>
constexpr void for_each_field(const Tuple& fields, F&& f, std::index_sequence<I...>) {
  (f(I, std::get<I>(fields)), ...);
}
template <class... T, class F>
constexpr void for_each_field(const std::tuple<T...>& fields, F&& f) {
  for_each_field(fields, f, std::index_sequence_for<T...>{});
}
}  // namespace detail

template <class T>
JsonStatus read_value(Reader& reader, T& out);

template <class R, class... M>
JsonStatus read_record(Reader& reader, R& out, const RecordSpec<R, M...>& spec) {
  constexpr std::size_t kFields = sizeof...(M);
  const Token token = reader.peek();
  if (token != Token::Object && token != Token::Array) {
    return fail(reader.invalid_type("struct " + std::string(spec.name)));
  }
  JsonStatus status;
  bool first = true;
  if (token == Token::Array) {
    MORVI_TRY(reader.begin_array(spec.name));
    std::size_t given = kFields;  // elements before the closing bracket, when it came early
    detail::for_each_field(spec.fields, [&](std::size_t index, const auto& field) {
      if (!status) return;
      if (given == kFields) {
        auto more = reader.next_element(first);
        if (!more) {
          status = fail(std::move(more).error());
          return;
        }
        if (*more) {
          status = read_value(reader, out.*(field.member));
          return;
        }
        given = index;
      }
      if (field.presence != Presence::Defaulted) {
        status = fail(reader.error_at_last("invalid length " + std::to_string(given) + ", expected struct " +
                                           std::string(spec.name) + " with " + std::to_string(kFields) +
                                           " elements"));
      }
    });
    MORVI_TRY(status);
    if (given == kFields) {
      auto more = reader.next_element(first);
      if (!more) return fail(std::move(more).error());
      if (*more) return fail(reader.error_at(reader.offset(), "trailing characters"));
    }
    return {};
  }

  MORVI_TRY(reader.begin_object(spec.name));
  std::array<bool, kFields> seen{};
  std::string_view key;
  for (;;) {
    auto more = reader.next_key(first, key);
    if (!more) return fail(std::move(more).error());
    if (!*more) break;
    std::size_t match = kFields;
    detail::for_each_field(spec.fields, [&](std::size_t index, const auto& field) {
      if (match == kFields && field.name == key) match = index;
    });
    if (match == kFields) {
      if (spec.unknown_keys == UnknownKeys::Refuse) {
        std::string expected;
        detail::for_each_field(spec.fields, [&](std::size_t index, const auto& field) {
          expected += (index == 0 ? "`" : ", `") + std::string(field.name) + "`";
        });
        return fail(reader.error_at_last("unknown field `" + std::string(key) + "`, expected one of " + expected));
      }
      MORVI_TRY(reader.skip_value());
      continue;
    }
    if (seen[match]) return fail(reader.error_at_last("duplicate field `" + std::string(key) + "`"));
    seen[match] = true;
    detail::for_each_field(spec.fields, [&](std::size_t index, const auto& field) {
      if (index == match) status = read_value(reader, out.*(field.member));
    });
    MORVI_TRY(status);
  }
  detail::for_each_field(spec.fields, [&](std::size_t index, const auto& field) {
    if (status && !seen[index] && field.presence == Presence::Required) {
      status = fail(reader.error_at_last("missing field `" + std::string(field.name) + "`"));
    }
  });
  return status;
}

// Reads the next value into `out` by its type: std::string, std::uint32_t, std::uint64_t,
// std::int64_t, RawValue, std::optional<T> (null is absent), std::vector<T> (a JSON array),
// a JsonRecord, or a type with its own json_read.
template <class T>
JsonStatus read_value(Reader& reader, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    return reader.read_string(out);
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t> ||
                       std::is_same_v<T, std::int64_t>) {
    auto value = [&] {
      if constexpr (std::is_same_v<T, std::uint64_t>) return reader.read_u64();
      else if constexpr (std::is_same_v<T, std::uint32_t>) return reader.read_u32();
      else return reader.read_i64();
    }();
    if (!value) return fail(std::move(value).error());
    out = *value;
    return {};
  } else if constexpr (std::is_same_v<T, RawValue>) {
    auto raw = reader.scan_value();
    if (!raw) return fail(std::move(raw).error());
    out.text.assign(raw->data(), raw->size());
    return {};
  } else if constexpr (detail::IsOptional<T>::value) {
    auto null = reader.take_null();
    if (!null) return fail(std::move(null).error());
    if (*null) {
      out.reset();
      return {};
    }
    typename T::value_type value{};
    MORVI_TRY(read_value(reader, value));
    out = std::move(value);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    MORVI_TRY(reader.begin_array("a sequence"));
    out.clear();
    bool first = true;
    for (;;) {
      auto more = reader.next_element(first);
      if (!more) return fail(std::move(more).error());
      if (!*more) return {};
      typename T::value_type item{};
      MORVI_TRY(read_value(reader, item));
      out.push_back(std::move(item));
    }
  } else if constexpr (JsonRecord<T>) {
    return read_record(reader, out, json_record(Tag<T>{}));
  } else {
    return json_read(reader, out);
  }
}

// Reads one complete JSON text as a T: white space may surround the value, nothing else.
template <class T>
Result<T, JsonError> parse(std::string_view text) {
  Reader reader(text);
  T out{};
  MORVI_TRY(read_value(reader, out));
  MORVI_TRY(reader.finish());
  return out;
}

}  // namespace morvi::json
