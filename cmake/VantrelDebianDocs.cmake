# Run by CPack before it builds the Debian packages. In each staged package,
# /usr/share/doc/<package>/ gets the copyright file (the MIT licence in
# Debian's machine-readable form) and a changelog, and the man pages are
# compressed, as Debian has them.
string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # SOURCE_DATE_EPOCH when set
file(READ ${CPACK_VANTREL_LICENSE} license)
string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" license "${license}")
string(REGEX REPLACE "\n\n" "\n.\n" license "${license}")
string(REGEX REPLACE "\n" "\n " license "${license}")
string(REGEX REPLACE " $" "" license "${license}")

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(staged "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}")
  if(NOT IS_DIRECTORY "${staged}")
    message(FATAL_ERROR "no staged files for ${component} in ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  set(docdir "${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VANTREL_DOCROOT}/${package}")
  file(MAKE_DIRECTORY "${docdir}")
  file(WRITE "${docdir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Vantrel

Files: *
Copyright: 2026 The Vantrel developers
License: Expat
 ${license}")
  file(WRITE "${docdir}/changelog"
"${package} (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${date}
")
  # The component's man pages, as vantrel_install_program() installed them.
  set(pages)
  foreach(entry IN LISTS CPACK_VANTREL_MAN_PAGES)
    if(entry MATCHES "^${component}:(.+)$")
      list(APPEND pages "${staged}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_VANTREL_MANDIR}/${CMAKE_MATCH_1}")
    endif()
  endforeach()
  foreach(file "${docdir}/changelog" ${pages})
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip ${file} failed")
    endif()
  endforeach()
endforeach()
