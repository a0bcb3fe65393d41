// Forced into every source of the fuzz build's FENWICK32 (-include): its
// globals go to the sections that fuzz::ModuleStatics puts back.
#pragma clang section bss = "fuzz_fenwick_bss" data = "fuzz_fenwick_data"
