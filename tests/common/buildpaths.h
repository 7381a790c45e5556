#pragma once
// Paths of the build tree the test and benchmark programs were built in; defined in one
// generated source (cmake/buildpaths.cpp.in) so no compile command names the tree.
extern "C" {
extern const char qv_source_dir[];
extern const char qv_binary_dir[];
extern const char qv_qorval_bin[];
extern const char qv_qorval_test_bin[];
extern const char qv_testenv_default[];
}
#define QV_SOURCE_DIR qv_source_dir
#define QV_BINARY_DIR qv_binary_dir
#define QV_QORVAL_BIN qv_qorval_bin
// The same server with the test hooks (service/testhooks.h): for tests that set a hook.
#define QV_QORVAL_TEST_BIN qv_qorval_test_bin
#define QV_TESTENV_DEFAULT qv_testenv_default
