// The report page's style sheet and script, instruments/report_page.css and
// report_page.js, carried in the program byte for byte: the build writes them
// into a generated source (cmake/embed_text.cmake), so that the page stays one
// file. The script only adds zooming to each timeline; the page reads the same
// without it.
#pragma once

extern const char report_page_css[];
extern const char report_page_js[];
