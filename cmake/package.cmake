# The runtime as an installed package, for programs outside this tree:
# find_package(parallel_demo CONFIG) gives parallel_demo::parallel, and
# parallel_demo.pc serves pkg-config. The Debian packages are made from
# debian/ (scripts/build-deb.sh).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers go one level down, in include/parallel_demo/parallel/: in a
# system prefix, include/parallel/parallel.h would lose to libstdc++'s own
# parallel/parallel.h, which comes first on the compiler's search path.
set(parallel_demo_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/parallel_demo)
set(parallel_demo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/parallel_demo)

# What parallel/parallel.h includes (the lists are in parallel/CMakeLists.txt).
list(TRANSFORM parallel_public_headers PREPEND parallel/ OUTPUT_VARIABLE parallel_headers)
list(TRANSFORM parallel_public_detail_headers PREPEND parallel/ OUTPUT_VARIABLE parallel_detail)
install(FILES ${parallel_headers} DESTINATION ${parallel_demo_include_dir}/parallel)
install(FILES ${parallel_detail} DESTINATION ${parallel_demo_include_dir}/parallel/detail)

# libparallel_demo.a: a bare libparallel.a in /usr/lib would claim a name that
# is not ours alone.
set_target_properties(parallel PROPERTIES OUTPUT_NAME parallel_demo)
install(TARGETS parallel EXPORT parallel_demo_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${parallel_demo_include_dir})
install(EXPORT parallel_demo_targets
  NAMESPACE parallel_demo::
  FILE parallel_demo-targets.cmake
  DESTINATION ${parallel_demo_cmake_dir})

configure_package_config_file(cmake/parallel_demo-config.cmake.in
  ${PROJECT_BINARY_DIR}/parallel_demo-config.cmake
  INSTALL_DESTINATION ${parallel_demo_cmake_dir})
# 1.x programs build against any later 1.y.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/parallel_demo-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/parallel_demo-config.cmake
  ${PROJECT_BINARY_DIR}/parallel_demo-config-version.cmake
  DESTINATION ${parallel_demo_cmake_dir})

# pkg-config: paths from the file's own directory, so that an installed tree
# may be moved, and one file serves --prefix, DESTDIR and the .deb alike.
file(RELATIVE_PATH parallel_demo_pc_prefix /-/${CMAKE_INSTALL_LIBDIR}/pkgconfig /-)
string(REGEX REPLACE "/$" "" parallel_demo_pc_prefix "${parallel_demo_pc_prefix}")
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(parallel_demo_pc_${dir} ${CMAKE_INSTALL_${dir}})
  else()
    set(parallel_demo_pc_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
configure_file(cmake/parallel_demo.pc.in ${PROJECT_BINARY_DIR}/parallel_demo.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/parallel_demo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
