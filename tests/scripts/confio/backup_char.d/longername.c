in longername.c
