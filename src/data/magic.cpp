// The state of $[ and $: lives here, below the regex and format modules that read it;
// the executor's special-variable module keeps it current when the variables are assigned.
#include "data/magic.h"

int array_base = 0;
const char* chop_set = " \n-";
