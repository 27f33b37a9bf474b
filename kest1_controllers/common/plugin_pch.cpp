// Carrier of the controller plug-ins' shared precompiled header
// (kest1_controllers/CMakeLists.txt): compiles nothing of its own.
