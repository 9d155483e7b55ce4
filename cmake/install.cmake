# What `cmake --install` puts under the prefix, and the Debian package
# made of the same files by `cpack -G DEB`.  Included at the end of the
# top-level CMakeLists.txt so that every program target already exists.

# Man pages go in gzip-compressed, as Debian installs them; man reads
# either form.  -n keeps the name and time stamp out, so that the same
# page gives the same package.
find_program(GZIP_EXECUTABLE gzip)
function(videoshop_install_man_page page)
  get_filename_component(name ${page} NAME)
  if(GZIP_EXECUTABLE)
    add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${name}.gz
      COMMAND ${GZIP_EXECUTABLE} -9nc ${page} > ${PROJECT_BINARY_DIR}/${name}.gz
      DEPENDS ${page} VERBATIM)
    add_custom_target(man_${name} ALL DEPENDS ${PROJECT_BINARY_DIR}/${name}.gz)
    install(FILES ${PROJECT_BINARY_DIR}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endfunction()

# The man page carries the project's version in its title line.
configure_file(${PROJECT_SOURCE_DIR}/doc/videoshop.1.in ${PROJECT_BINARY_DIR}/videoshop.1 @ONLY)

set(VIDEOSHOP_MAINTAINER "videoshop maintainers <maintainers@users.noreply.c-seed-f10e1d0a.example>")

install(TARGETS videoshop RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
videoshop_install_man_page(${PROJECT_BINARY_DIR}/videoshop.1)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# What every Debian package carries in its doc directory: the copyright
# notice and a changelog (gzip-compressed, in Debian's changelog form, for
# the package's own version).
install(FILES ${PROJECT_SOURCE_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
configure_file(${PROJECT_SOURCE_DIR}/doc/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
if(GZIP_EXECUTABLE)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/changelog.gz
    COMMAND ${GZIP_EXECUTABLE} -9nc ${PROJECT_BINARY_DIR}/changelog > ${PROJECT_BINARY_DIR}/changelog.gz
    DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(doc_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/changelog.gz)
  install(FILES ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES ${PROJECT_BINARY_DIR}/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

# The data tools, installed beside the program once they are part of the
# build (their target has to be defined before this file is included),
# with their man page when admin/ has one.
if(TARGET videoshop-admin)
  install(TARGETS videoshop-admin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(EXISTS ${PROJECT_SOURCE_DIR}/admin/videoshop-admin.1)
  videoshop_install_man_page(${PROJECT_SOURCE_DIR}/admin/videoshop-admin.1)
endif()

set(CPACK_PACKAGE_NAME videoshop)
set(CPACK_PACKAGE_VENDOR "videoshop maintainers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY videoshop)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VIDEOSHOP_MAINTAINER}")
# The libraries it links (libncursesw, libtinfo, libstdc++, libc) become
# Depends through dpkg-shlibdeps, at the versions this machine builds with.
# videoshop itself has the C++ runtime linked in (VIDEOSHOP_STATIC_CXX_RUNTIME,
# for its start-up): a libstdc++ or libgcc security fix reaches it only
# with a rebuild of this package; libstdc++6 stays in Depends for
# videoshop-admin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack makes the summary the first line of the Debian description and
# indents this text under it.
set(CPACK_PACKAGE_DESCRIPTION "videoshop keeps a video-rental shop's videos, customers and their
rentals and returns in six small files in the directory it is started in.
The staff work it through pop-up menus, forms and a scrolling list of a
customer's transactions, in a terminal of at least 80 columns by 25 rows.
One copy runs per shop directory.")
include(CPack)
