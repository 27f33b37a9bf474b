#include "ethercat/src/ecm_main.h"
int main(int argc, char** argv) { return ecmMain(argc, argv); }
