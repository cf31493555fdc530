// Program entry: removes the -b/-B arguments and hands the rest to the main routine.
#include "driver/tarn.h"

int main(int argc, char** argv, char** envp) {
    argc = prescan_b_switches(argc, argv);
    tarn_main(argc, argv, envp);
}
