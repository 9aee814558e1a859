# Speedup over serial against threads, ours beside OpenMP and oneTBB, from the CSV that
# demos_bench writes. Usage: gnuplot -e "csv='demos.csv'; png='scaling.png'" scaling.gnuplot
set datafile separator ','
set terminal pngcairo size 1200,900 font 'sans,11'
set output png
set key top left
set grid
set xlabel 'threads'
set ylabel 'speedup over serial'
set multiplot layout 2,2 title sprintf('Speedup against threads (%s)', system("head -1 ".csv." | cut -c3-"))
do for [name in "option_1_(N=1e9) option_1_(N=1e8) option_2 option_3"] {
    label = system("echo '".name."' | tr _ ' '")
    set title label
    plot csv using ($2):(strcol(1) eq label ? $6 : 1/0) with linespoints lw 2 pt 7 title 'ours', \
         csv using ($2):(strcol(1) eq label ? $7 : 1/0) with linespoints lw 2 pt 5 title 'OpenMP', \
         csv using ($2):(strcol(1) eq label ? $20 : 1/0) with linespoints lw 2 pt 9 title 'oneTBB', \
         csv using ($2):(strcol(1) eq label ? $2 : 1/0) with lines dt 2 lc rgb 'gray' title 'ideal'
}
unset multiplot
