/*
 * Hands the command line to the harness's GUI test runner and returns its result.
 */
#include "manager_harness.h"

int main(int argc, char** argv) { return zerv_ui_test::RunGuiTests(argc, argv); }
