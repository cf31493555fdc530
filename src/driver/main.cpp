// Program entry: removes the -b/-B arguments and hands the rest to the main routine. It is
// kept out of the driver library so that the tests and fuzz targets can link every module
// and start the interpreter their own way.
#include "driver/tarn.h"

int main(int argc, char** argv, char** envp) {
    argc = prescan_b_switches(argc, argv);
    tarn_main(argc, argv, envp);
}
