/*
 * Passes the command line to run_process and returns its result.
 */
#include "app/process_entry.hpp"

int main(int argc, char** argv) { return morvi::app::run_process(argc, argv); }
