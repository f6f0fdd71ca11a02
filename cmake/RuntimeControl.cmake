# Writes the runtime part of a Debian control file for the bundle's binaries:
#   Architecture: <this build's Debian architecture>
#   Depends: <the packages that hold the libraries they load>, locales, unzip
#   Kiosk-Depends: cage, xwayland
# The library packages come from dpkg-shlibdeps, so the list follows whatever the binaries link,
# with the minimum versions their symbols need. locales holds the Turkish locale the kiosk session
# runs in (the runtime package generates it); unzip is what the update installer script runs.
# Kiosk-Depends is what the kiosk session runs besides the runtime's packages: the compositor cage,
# which does not start without Xwayland installed. The release's kiosk package depends on them.
#   cmake -DBINARIES="a;b" -DOUT=file -DWORK=folder [-DARCH=arm64 -DSYSROOT=dir] -P RuntimeControl.cmake
# A cross build names its Debian architecture and the sysroot it links against: the libraries are
# looked for there, and their packages in the package database scripts/arm64-sysroot writes beside
# them (var/lib/dpkg-sysroot), not in this machine's.
foreach(v BINARIES OUT WORK)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "RuntimeControl.cmake needs -D${v}=")
  endif()
endforeach()

# dpkg-shlibdeps wants to run from a source package's top folder; an empty control file will do.
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/debian")
file(TOUCH "${WORK}/debian/control")
set(args)
set(env)
if(SYSROOT)
  execute_process(COMMAND dpkg-architecture -a${ARCH} -qDEB_HOST_MULTIARCH
                  RESULT_VARIABLE rc OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT rc EQUAL 0 OR multiarch STREQUAL "")
    message(FATAL_ERROR "dpkg-architecture knows no architecture '${ARCH}'")
  endif()
  set(env "${CMAKE_COMMAND}" -E env DEB_HOST_ARCH=${ARCH})
  list(APPEND args "--admindir=${SYSROOT}/var/lib/dpkg-sysroot" "-l${SYSROOT}/lib/${multiarch}"
       "-l${SYSROOT}/usr/lib/${multiarch}")
endif()
foreach(b ${BINARIES})
  list(APPEND args "-e${b}")
endforeach()
execute_process(COMMAND ${env} dpkg-shlibdeps -O ${args}
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-shlibdeps failed (${rc}): ${err}")
endif()
string(REGEX MATCH "shlibs:Depends=([^\n]*)" found "${out}")
if(NOT found OR CMAKE_MATCH_1 STREQUAL "")
  message(FATAL_ERROR "dpkg-shlibdeps named no packages: ${out}${err}")
endif()
set(depends "${CMAKE_MATCH_1}, locales, unzip")

if(ARCH)
  set(arch "${ARCH}")
else()
  execute_process(COMMAND dpkg --print-architecture
                  RESULT_VARIABLE rc OUTPUT_VARIABLE arch OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0 OR arch STREQUAL "")
    message(FATAL_ERROR "dpkg --print-architecture failed")
  endif()
endif()

file(REMOVE_RECURSE "${WORK}")
# Written only when it changes, so an unchanged list does not re-run the install step's copy.
file(CONFIGURE OUTPUT "${OUT}" CONTENT "Architecture: ${arch}\nDepends: ${depends}\nKiosk-Depends: cage, xwayland\n")
