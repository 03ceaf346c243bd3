# Draws the benchmark's CG-like figures: bits per pixel against decode and
# encode speed, one point per codec, speed on a log scale.
#   gnuplot -e "data='cg_chart.dat'; out='bench/cg_chart.svg'" bench/cg_chart.gp
# data: the file glimcon_bench --chart-data writes (codec bpp encode decode).
if (!exists("data")) data = 'cg_chart.dat'
if (!exists("out")) out = 'bench/cg_chart.svg'
if (!exists("caption")) caption = ''

set terminal svg size 1100,620 dynamic font 'sans,12' background '#ffffff'
set output out
set datafile commentschars '#'

# PIC2 codecs in blue, labelled below their points; the peers in orange and
# the memcpy limit in grey, labelled above, so that close neighbours of the
# two kinds stay readable.
pic2(name) = strstrt(name, 'P2') == 1
family(name) = pic2(name) ? 0x1f5fa8 : (name eq 'memcpy' ? 0x888888 : 0xd9650b)

set multiplot layout 1,2 title 'Lossless codecs on the CG-like pictures'.caption.' (one thread each)'
set logscale x 10
set format x '%g'
set grid xtics mxtics ytics lc rgb '#dddddd'
set ylabel 'bits per pixel (log; lower is smaller)'
set logscale y 2
set ytics (2, 3, 4, 5, 6, 8, 10, 12, 16, 24, 32)
set yrange [3:28]
set key off
set offsets graph 0.02, graph 0.14, 0, 0

set xlabel 'decode speed, megapixels per second (log)'
plot data using 4:2:(family(strcol(1))) with points pt 7 ps 1 lc rgb variable, \
     data using 4:2:(pic2(strcol(1)) ? '' : strcol(1)):(family(strcol(1))) \
       with labels left offset char 0.6,0.55 font 'sans,10' tc rgb variable, \
     data using 4:2:(pic2(strcol(1)) ? strcol(1) : ''):(family(strcol(1))) \
       with labels left offset char 0.6,-0.55 font 'sans,10' tc rgb variable

set xlabel 'encode speed, megapixels per second (log)'
plot data using 3:2:(family(strcol(1))) with points pt 7 ps 1 lc rgb variable, \
     data using 3:2:(pic2(strcol(1)) ? '' : strcol(1)):(family(strcol(1))) \
       with labels left offset char 0.6,0.55 font 'sans,10' tc rgb variable, \
     data using 3:2:(pic2(strcol(1)) ? strcol(1) : ''):(family(strcol(1))) \
       with labels left offset char 0.6,-0.55 font 'sans,10' tc rgb variable
unset multiplot
