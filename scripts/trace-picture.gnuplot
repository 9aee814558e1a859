# Boxes of a parallel run, one row per thread; see trace-picture.sh, which sets
# boxes (a TSV of thread, start ms, end ms, own|stolen|wait), png, threads,
# run_ms, the ytics and the title.
set terminal pngcairo size 1200, (threads * 28 + 140) font "sans,10"
set output png
set datafile separator "\t"
set xlabel "ms since the parallel run began"
set xrange [0:run_ms]
set yrange [threads - 0.5:-0.5]
set ytics scale 0
set grid xtics
set key outside bottom center horizontal
set style fill solid 1.0 noborder
own(kind) = kind eq "own" ? 1 : 0
stolen(kind) = kind eq "stolen" ? 1 : 0
waiting(kind) = kind eq "wait" ? 1 : 0
plot boxes using (($2 + $3) / 2):(waiting(strcol(4)) ? $1 : 1/0):(($3 - $2) / 2):(0.12) \
         with boxxyerror lc rgb "#bbbbbb" title "caller waiting", \
     boxes using (($2 + $3) / 2):(own(strcol(4)) ? $1 : 1/0):(($3 - $2) / 2):(0.38) \
         with boxxyerror lc rgb "#2f67b1" title "own lane", \
     boxes using (($2 + $3) / 2):(stolen(strcol(4)) ? $1 : 1/0):(($3 - $2) / 2):(0.38) \
         with boxxyerror lc rgb "#e8862a" title "taken from another thread's lane"
