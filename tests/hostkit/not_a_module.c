/* A loadable library that is not a ZVdice module: it exports no ZVdice. */
int zvdice_test_other_export(void) { return 1; }
