die "in do";
