// The owner of the tests' shared precompiled header (see tests/CMakeLists.txt):
// every test target reuses the header built for this one.
