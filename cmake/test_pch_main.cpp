// Carrier of the test programs' shared precompiled header (cmake/QuorTesting.cmake);
// never run.
int main() { return 0; }
