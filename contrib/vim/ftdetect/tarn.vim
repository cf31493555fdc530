" tarn scripts: files ending in .tn, and files whose first line runs tarn (#!/usr/bin/tarn -w).
autocmd BufRead,BufNewFile *.tn setfiletype tarn
autocmd BufRead,BufNewFile * if getline(1) =~# '^#!.*\<tarn\>' | setfiletype tarn | endif
