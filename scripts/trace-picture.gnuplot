# Boxes of a parallel run, one row per thread, drawn by trace-picture.sh as
#   gnuplot -c trace-picture.gnuplot BOXES ROWS PNG THREADS RUN_MS TITLE
# BOXES is a TSV file of thread, start ms, end ms and own|stolen|wait; ROWS
# holds a line of thread, tab and name for each row. The arguments are read as
# data, never as gnuplot code, and text is drawn as it is (no enhanced-text
# markup). The names are not read from a file, as gnuplot's data files treat
# a double quote as the start of a quoted field.
boxes = ARG1
threads = ARG4 + 0
run_ms = ARG5 + 0.0
set terminal pngcairo noenhanced size 1200, (threads * 28 + 140) font "sans,10"
set output ARG3
set title ARG6 . ": the parallel run, " . ARG5 . " ms"
set ytics scale 0 ()
rows = ARG2
while (strlen(rows) > 0) {
    end = strstrt(rows, "\n")
    if (end == 0) { end = strlen(rows) + 1 }
    row = rows[1:end - 1]
    tab = strstrt(row, "\t")
    set ytics add (row[tab + 1:] (row[1:tab - 1] + 0))
    rows = rows[end + 1:]
}
set datafile separator "\t"
set xlabel "ms since the parallel run began"
set xrange [0:run_ms]
set yrange [threads - 0.5:-0.5]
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
