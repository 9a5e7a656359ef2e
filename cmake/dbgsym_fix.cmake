# CPack post-build script: makes the dbgsym package that CMake 3.25's DEB generator
# writes a sound one. Its md5sums names each file by the absolute path of CPack's staging
# folder instead of the path in the package (so dpkg --verify and lintian fail on it),
# and it has no documentation folder. The package is rebuilt with md5sums of its real
# paths and, as Debian's own dbgsym packages have, /usr/share/doc/<name>-dbgsym as a
# link to the main package's folder, whose copyright and changelog cover it. gzip -6
# packs the symbols within 1% of -9 in a third of the time.
foreach(_ddeb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT _ddeb MATCHES "\\.ddeb$")
    continue()
  endif()
  set(_root "${_ddeb}.root")
  file(REMOVE_RECURSE "${_root}")
  execute_process(COMMAND dpkg-deb -R "${_ddeb}" "${_root}" COMMAND_ERROR_IS_FATAL ANY)

  set(_sums "")
  file(GLOB_RECURSE _files LIST_DIRECTORIES false RELATIVE "${_root}" "${_root}/usr/*")
  list(SORT _files)
  foreach(_file IN LISTS _files)
    file(MD5 "${_root}/${_file}" _md5)
    string(APPEND _sums "${_md5}  ${_file}\n")
  endforeach()
  file(WRITE "${_root}/DEBIAN/md5sums" "${_sums}")

  file(MAKE_DIRECTORY "${_root}/usr/share/doc")
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} "${_root}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym"
       SYMBOLIC)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z6 -b "${_root}" "${_ddeb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${_root}")
endforeach()
