# The ACME client's trust anchors: the public web roots that Debian's ca-certificates package
# ships, compiled in from a source generated here, so that at run time the relay consults no
# trust store of the host (nor SSL_CERT_FILE or SSL_CERT_DIR), and a host without the
# package still verifies its ACME server.
#
# The roots are the package's own files, not /etc/ssl/certs/ca-certificates.crt: that bundle
# also holds every certificate authority an administrator added to the build machine
# (/usr/local/share/ca-certificates), and whoever holds the key of such a local authority
# could pose as the ACME server to every relay built there.
#
# The source is written at configure time, and only when its content changes, so unchanged
# roots never recompile it. The roots are configure dependencies: after an upgrade of
# ca-certificates the next build configures again and refreshes them.
set(MORVI_PUBLIC_ROOTS /usr/share/ca-certificates/mozilla CACHE PATH
  "The public web roots compiled into the ACME client: a directory of PEM *.crt files, or one PEM bundle")

# Build trees configured before kept the host's whole bundle under this name: drop it, so that
# no stale cache entry suggests it still counts.
if(DEFINED CACHE{MORVI_CA_BUNDLE})
  message(WARNING "MORVI_CA_BUNDLE is no longer read; the ACME client's roots come from "
    "MORVI_PUBLIC_ROOTS (${MORVI_PUBLIC_ROOTS}).")
  unset(MORVI_CA_BUNDLE CACHE)
endif()

# morvi_public_roots_library(TARGET): a static library defining public_root_certificates()
# (src/acme/public_roots.hpp) from MORVI_PUBLIC_ROOTS.
function(morvi_public_roots_library target)
  if(IS_DIRECTORY "${MORVI_PUBLIC_ROOTS}")
    file(GLOB _files LIST_DIRECTORIES false "${MORVI_PUBLIC_ROOTS}/*.crt")
    # Sorted, so that the same files give the same binary on every build machine.
    list(SORT _files)
    # The directory too: a root added or removed changes it.
    set(_inputs "${MORVI_PUBLIC_ROOTS}" ${_files})
  elseif(EXISTS "${MORVI_PUBLIC_ROOTS}")
    set(_files "${MORVI_PUBLIC_ROOTS}")
    set(_inputs "${MORVI_PUBLIC_ROOTS}")
  else()
    message(FATAL_ERROR "The ACME client's public root certificates are compiled in from ${MORVI_PUBLIC_ROOTS}, "
      "which does not exist. Install Debian's ca-certificates package (scripts/install-deps does), or set "
      "MORVI_PUBLIC_ROOTS to a directory of PEM *.crt files or to a PEM bundle of public web roots.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_inputs})
  set(_certs "")
  foreach(_file IN LISTS _files)
    file(READ "${_file}" _text)
    # Base64 holds no "-": each match is exactly one certificate block.
    string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" _found "${_text}")
    list(APPEND _certs ${_found})
  endforeach()
  list(LENGTH _certs _count)
  if(_count EQUAL 0)
    message(FATAL_ERROR "${MORVI_PUBLIC_ROOTS} holds no PEM certificate: the ACME client would trust no server.")
  endif()
  set(_entries "")
  foreach(_cert IN LISTS _certs)
    string(APPEND _entries "    R\"pem(${_cert}\n)pem\",\n")
  endforeach()
  set(_source "${CMAKE_BINARY_DIR}/generated/acme/public_roots.cpp")
  file(WRITE "${_source}.new" "// Generated from ${MORVI_PUBLIC_ROOTS} by cmake/public_roots.cmake: do not edit.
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
  message(STATUS "ACME client: ${_count} public root certificates from ${MORVI_PUBLIC_ROOTS}")

  add_library(${target} STATIC "${_source}")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  # Its own object: a batch would recompile the roots whenever a neighbour changes.
  set_source_files_properties("${_source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
