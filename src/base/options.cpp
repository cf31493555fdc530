// The switch variables and process facts. They are plain globals written once at start-up
// (a few also by special variables), so the lowest layer holds them and any module may test
// a switch without knowing how the command line was read.
#include "base/options.h"

uint8_t opt_a = 0;
uint8_t opt_c = 0;
int16_t opt_d = 0;
char* opt_i = nullptr;
uint8_t opt_l = 0;
uint8_t opt_n = 0;
uint8_t opt_p = 0;
uint8_t opt_P = 0;
uint8_t opt_s = 0;
uint8_t opt_S = 0;
int16_t opt_u = 0;
int16_t opt_U = 0;
uint8_t opt_w = 0;
uint8_t opt_x = 0;
char* extract_dir = nullptr;
uint8_t env_writeback = 0;

uint8_t vec_used = 0;
char* script_file = nullptr;
int32_t base_time = 0;

int orig_argc = 0;
char** orig_argv = nullptr;
char** orig_env = nullptr;
