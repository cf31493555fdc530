in a.b.c
