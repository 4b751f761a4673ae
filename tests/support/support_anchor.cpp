// Keeps the test-support library non-empty before any shared helper exists.
namespace qx_test_support { int anchor = 0; }
