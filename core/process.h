// The process entry: paths, command line, start-up, main loop, shutdown.
#pragma once

int kestasrv_main(int argc, char** argv);
