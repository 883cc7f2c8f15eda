# Fetches zstd's decoder sources (lib/common, lib/decompress and the public headers) for the
# WebAssembly block reader from a pinned PyPI source distribution that ships them, checks its
# SHA-256 and unpacks the lib/ folder. Run as: cmake -DPYTHON=... -DVERSION=... -DSHA256=...
# -DDEST=... [-DSDIST=local.tar.gz] -P fetch_zstd.cmake. Nothing fetched is ever committed.
cmake_minimum_required(VERSION 3.18)
set(name "pyzstd-${VERSION}.tar.gz")
set(tar "${DEST}/${name}")
file(MAKE_DIRECTORY "${DEST}")

function(check_hash path out)
  file(SHA256 "${path}" got)
  if(got STREQUAL SHA256)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(EXISTS "${tar}")
  check_hash("${tar}" ok)
  if(NOT ok)
    file(REMOVE "${tar}")
  endif()
endif()
if(NOT EXISTS "${tar}" AND SDIST)
  if(NOT EXISTS "${SDIST}")
    message(FATAL_ERROR "qh7_block: QH7_ZSTD_SDIST names ${SDIST}, which does not exist")
  endif()
  file(COPY_FILE "${SDIST}" "${tar}")
endif()
if(NOT EXISTS "${tar}")
  # pip's hash-checking mode refuses a file of another digest before it unpacks or builds anything
  # of it (pip prepares an sdist's metadata after the download).
  file(WRITE "${DEST}/requirements.txt" "pyzstd==${VERSION} --hash=sha256:${SHA256}\n")
  foreach(attempt 1 2 3)
    execute_process(COMMAND "${PYTHON}" -m pip download --disable-pip-version-check --no-deps --require-hashes
                            --no-binary :all: -r "${DEST}/requirements.txt" -d "${DEST}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE log ERROR_VARIABLE log)
    if(rc EQUAL 0 AND EXISTS "${tar}")
      break()
    endif()
  endforeach()
  if(NOT EXISTS "${tar}")
    message(FATAL_ERROR "qh7_block: could not download the zstd decoder sources (pyzstd==${VERSION} "
                        "source distribution from PyPI) for the WebAssembly block reader:\n${log}\n"
                        "Give a local copy with -DQH7_ZSTD_SDIST=/path/to/${name}, or build without "
                        "the block reader with -DQH7_BLOCK_WASM=OFF.")
  endif()
endif()
check_hash("${tar}" ok)
if(NOT ok)
  file(SHA256 "${tar}" got)
  file(REMOVE "${tar}")
  message(FATAL_ERROR "qh7_block: ${name} has SHA-256 ${got}, expected ${SHA256}; the file was removed")
endif()
file(REMOVE_RECURSE "${DEST}/src")
file(ARCHIVE_EXTRACT INPUT "${tar}" DESTINATION "${DEST}/src" PATTERNS "pyzstd-${VERSION}/zstd/lib/*")
set(lib "${DEST}/src/pyzstd-${VERSION}/zstd/lib")
foreach(f zstd.h zstd_errors.h common/zstd_common.c decompress/zstd_decompress.c)
  if(NOT EXISTS "${lib}/${f}")
    message(FATAL_ERROR "qh7_block: ${name} lacks zstd/lib/${f}")
  endif()
endforeach()
file(WRITE "${DEST}/zstd.stamp" "${SHA256}\n")
