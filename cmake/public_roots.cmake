# The ACME client's trust anchors: the public web roots of Debian's ca-certificates bundle,
# compiled in from a source generated here, so that at run time the relay consults no
# trust store of the host (nor SSL_CERT_FILE or SSL_CERT_DIR), and a host without the
# package still verifies its ACME server.
#
# The source is written at configure time, and only when its content changes, so an
# unchanged bundle never recompiles it. The bundle is a configure dependency: after an
# upgrade of ca-certificates the next build configures again and refreshes the roots.
set(MORVI_CA_BUNDLE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
  "PEM bundle of the public web roots compiled into the ACME client")

# morvi_public_roots_library(TARGET): a static library defining public_root_certificates()
# (src/acme/public_roots.hpp) from MORVI_CA_BUNDLE.
function(morvi_public_roots_library target)
  if(NOT EXISTS "${MORVI_CA_BUNDLE}")
    message(FATAL_ERROR "The ACME client's public root certificates are compiled in from ${MORVI_CA_BUNDLE}, "
      "which does not exist. Install Debian's ca-certificates package (scripts/install-deps does), or set "
      "MORVI_CA_BUNDLE to a PEM bundle of public web roots.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${MORVI_CA_BUNDLE}")
  file(READ "${MORVI_CA_BUNDLE}" _bundle)
  # Base64 holds no "-": each match is exactly one certificate block.
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _certs "${_bundle}")
  list(LENGTH _certs _count)
  if(_count EQUAL 0)
    message(FATAL_ERROR "${MORVI_CA_BUNDLE} holds no PEM certificate: the ACME client would trust no server.")
  endif()
  set(_entries "")
  foreach(_cert IN LISTS _certs)
    string(APPEND _entries "    R\"pem(${_cert}\n)pem\",\n")
  endforeach()
  set(_source "${CMAKE_BINARY_DIR}/generated/acme/public_roots.cpp")
  file(WRITE "${_source}.new" "// Generated from Debian's ca-certificates bundle by cmake/public_roots.cmake: do not edit.
#include \"acme/public_roots.hpp\"

namespace morvi::acme {
namespace {

constexpr std::string_view kPublicRoots[] = {
${_entries}};

}  // namespace

std::span<const std::string_view> public_root_certificates() { return kPublicRoots; }

}  // namespace morvi::acme
")
  file(COPY_FILE "${_source}.new" "${_source}" ONLY_IF_DIFFERENT)
  file(REMOVE "${_source}.new")
  message(STATUS "ACME client: ${_count} public root certificates from ${MORVI_CA_BUNDLE}")

  add_library(${target} STATIC "${_source}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  # Its own object: a batch would recompile the roots whenever a neighbour changes.
  set_source_files_properties("${_source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
