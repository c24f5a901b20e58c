# Fetches the icon font package with `npm pack` and checks its pinned SHA-256.
# Run as: cmake -DNPM=... -DVERSION=... -DSHA256=... -DDEST=<dir> -DOUT=<tarball> -P fetch_icons.cmake
# A package already in npm's cache is taken from there; otherwise the registry is asked, with
# short retries, so that an offline build stops soon with a message that says why.
file(REMOVE ${OUT})
execute_process(
  COMMAND ${NPM} pack bootstrap-icons@${VERSION} --pack-destination ${DEST} --prefer-offline
          --fetch-retries=1 --fetch-retry-mintimeout=2000 --fetch-retry-maxtimeout=5000
          --fetch-timeout=30000 --loglevel=error
  WORKING_DIRECTORY ${DEST}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR NOT EXISTS ${OUT})
  file(REMOVE ${OUT})
  string(REGEX MATCHALL "npm error [^\n]*" lines "${err}")
  list(SUBLIST lines 0 6 lines)
  list(JOIN lines "\n  " detail)
  message(FATAL_ERROR
    "Could not fetch the icon font package bootstrap-icons@${VERSION} with `npm pack` "
    "(exit status ${rc}). The build needs the npm registry once, or the package in npm's "
    "cache; check the network or the npm proxy settings.\n  ${detail}")
endif()
file(SHA256 ${OUT} got)
if(NOT got STREQUAL SHA256)
  file(REMOVE ${OUT})
  message(FATAL_ERROR
    "bootstrap-icons@${VERSION} from npm has SHA-256 ${got}, expected ${SHA256}; the tarball "
    "was deleted and nothing was built from it.")
endif()
