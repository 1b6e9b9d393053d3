# The Debian package of the three programs (cpack -G DEB in the build
# directory): vorn_VERSION_ARCH.deb. Its library dependencies are Debian's
# package names as dpkg-shlibdeps finds them; fusermount3 comes from fuse3.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorn)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorn maintainers <vorn@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "end-to-end-encrypted remote file store (FUSE client and server)")
set(CPACK_PACKAGE_DESCRIPTION
    "vorncli mounts a remote file store as a FUSE volume; every name and block is encrypted on the client. vornsrv is its server (with a systemd unit), vornctl shows the state of a running client.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
