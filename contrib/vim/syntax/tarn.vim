" Vim syntax file for tarn scripts (see tarnlang(1) and tarnfunc(1)).
" Install: copy to ~/.vim/syntax/tarn.vim, and ftdetect/tarn.vim to ~/.vim/ftdetect/.

if exists("b:current_syntax")
  finish
endif

syn case match

" Statements and declarations.
syn keyword tarnConditional if unless elsif else
syn keyword tarnRepeat      while until for foreach
syn keyword tarnControl     next last redo goto return continue do eval
syn keyword tarnDeclare     sub package local require format
syn keyword tarnOperator    eq ne lt gt le ge cmp x EQ NE LT GT LE GE

" Built-in functions.
syn keyword tarnFunction accept alarm atan2 bind binmode caller chdir chmod chop chown chroot
syn keyword tarnFunction close closedir connect cos crypt dbmclose dbmopen defined delete die
syn keyword tarnFunction dump each endgrent endhostent endnetent endprotoent endpwent endservent
syn keyword tarnFunction eof exec exit exp fcntl fileno flock fork getc getcwd getgrent getgrgid
syn keyword tarnFunction getgrnam gethostbyaddr gethostbyname gethostent getlogin getnetbyaddr
syn keyword tarnFunction getnetbyname getnetent getpeername getpgrp getppid getpriority
syn keyword tarnFunction getprotobyname getprotobynumber getprotoent getpwent getpwnam getpwuid
syn keyword tarnFunction getservbyname getservbyport getservent getsockname getsockopt gmtime
syn keyword tarnFunction grep hex index int ioctl join keys kill length link listen localtime log
syn keyword tarnFunction lstat mkdir oct open opendir ord pack pipe pop print printf push rand
syn keyword tarnFunction read readdir readlink recv rename reset reverse rewinddir rindex rmdir
syn keyword tarnFunction scalar seek seekdir select send setgrent sethostent setnetent setpgrp
syn keyword tarnFunction setpriority setprotoent setpwent setservent setsockopt shift shutdown
syn keyword tarnFunction sin sleep socket socketpair sort splice split sprintf sqrt srand stat
syn keyword tarnFunction study substr symlink syscall sysread system syswrite tell telldir time
syn keyword tarnFunction times truncate umask undef unlink unpack unshift utime values vec wait
syn keyword tarnFunction waitpid wantarray warn write msgctl msgget msgrcv msgsnd semctl semget
syn keyword tarnFunction semop shmctl shmget shmread shmwrite
syn keyword tarnHandle   STDIN STDOUT STDERR ARGV ARGVOUT DATA ENV INC SIG

" Variables: $name, @name, %name, $#name, package names with ', and punctuation variables.
syn match tarnVar "[$@%*]\(\h\w*\)\?\('\h\w*\)\+"
syn match tarnVar "[$@%*]\h\w*"
syn match tarnVar "\$#\h\w*"
syn match tarnVar "\$\d\+"
syn match tarnVar "\$\^\u"
syn match tarnVar "\$[!#?^~=%.+&*()<>,\\/[\]|`':;"0_$@-]"
syn match tarnVar "\${\h\w*}"

syn match  tarnNumber "\<\d[0-9_]*\(\.\d*\)\=\([eE][-+]\=\d\+\)\=\>"
syn match  tarnNumber "\<0[xX]\x\+\>"

syn match  tarnSpecial contained "\\\(\o\{1,3}\|x\x\{1,2}\|c.\|[nrtfbeaulLUE\\$@\"]\)"
syn region tarnString  start=+"+ skip=+\\\\\|\\"+ end=+"+ contains=tarnVar,tarnSpecial
syn region tarnString  start=+'+ skip=+\\\\\|\\'+ end=+'+
syn region tarnString  start=+`+ skip=+\\\\\|\\`+ end=+`+ contains=tarnVar,tarnSpecial
syn region tarnString  matchgroup=tarnQuote start=+\<q[qx]\=\z([^[:alnum:][:space:]]\)+ skip=+\\\z1+ end=+\z1+ contains=tarnVar,tarnSpecial

" Patterns: m//, s///, tr///, y/// and a /.../ where a term is expected.
syn region tarnPattern matchgroup=tarnQuote start=+\<m\z([^[:alnum:][:space:]]\)+ skip=+\\\z1+ end=+\z1[igo]*+ contains=tarnVar,tarnSpecial
syn region tarnPattern matchgroup=tarnQuote start=+\<s\z([^[:alnum:][:space:]]\)+ skip=+\\\z1+ end=+\z1+me=e-1 nextgroup=tarnSubst contains=tarnVar,tarnSpecial
syn region tarnSubst   contained start=+\z([^[:alnum:][:space:]]\)+ skip=+\\\z1+ end=+\z1[egio]*+ contains=tarnVar,tarnSpecial
syn region tarnPattern matchgroup=tarnQuote start=+\<\(tr\|y\)\z([^[:alnum:][:space:]]\)+ skip=+\\\z1+ end=+\z1+me=e-1 nextgroup=tarnSubst
syn region tarnPattern matchgroup=tarnQuote start=+\(\(^\|[(,=!~&|;{]\|\<\(if\|unless\|while\|until\|split\|grep\|return\|and\|or\|not\)\)\s*\)\@<=/+ skip=+\\/+ end=+/[igo]*+ contains=tarnVar,tarnSpecial

" Here-documents: <<"EOT", <<'EOT', <<EOT.
syn region tarnHereDoc matchgroup=tarnQuote start=+<<\z(\I\i*\)+ end=+^\z1$+ contains=tarnVar,tarnSpecial
syn region tarnHereDoc matchgroup=tarnQuote start=+<<"\z([^"]*\)"+ end=+^\z1$+ contains=tarnVar,tarnSpecial
syn region tarnHereDoc matchgroup=tarnQuote start=+<<'\z([^']*\)'+ end=+^\z1$+

" A format runs from its header to the line holding a single dot.
syn region tarnFormat matchgroup=tarnDeclare start=+^\s*format\s*\(\h\w*\)\=\s*=\s*$+ end=+^\.\s*$+ contains=tarnFormatField
syn match  tarnFormatField contained "[@^]\([<>|#*]\+\|#*\.#\+\)\(\.\.\.\)\="

syn match  tarnLabel "^\s*\h\w*:\s*\(while\|until\|for\|foreach\|{\)\@="
syn match  tarnSharpBang "\%^#!.*"
syn match  tarnComment "#.*" contains=tarnTodo
syn keyword tarnTodo contained TODO FIXME XXX
syn region tarnData start="^__END__$" end="\%$"

hi def link tarnConditional Conditional
hi def link tarnRepeat      Repeat
hi def link tarnControl     Statement
hi def link tarnDeclare     Keyword
hi def link tarnOperator    Operator
hi def link tarnFunction    Function
hi def link tarnHandle      Constant
hi def link tarnVar         Identifier
hi def link tarnNumber      Number
hi def link tarnSpecial     SpecialChar
hi def link tarnString      String
hi def link tarnQuote       Delimiter
hi def link tarnPattern     String
hi def link tarnSubst       String
hi def link tarnHereDoc     String
hi def link tarnFormat      String
hi def link tarnFormatField Special
hi def link tarnLabel       Label
hi def link tarnSharpBang   PreProc
hi def link tarnComment     Comment
hi def link tarnTodo        Todo
hi def link tarnData        Comment

let b:current_syntax = "tarn"
