/* Added to ld.lld's own layout (INSERT), for the release link.

   The start-up and exit code and the stubs through which the C library's
   processor-specific string functions are called go in front of .text,
   next to the code laid out first (postvane/symbol-order.txt), instead of
   after the 4 MB of it.

   The IFUNC slots (.got.plt, written at every start) and the C library's
   stdio jump tables go in front of .data, on the pages of the variables a
   run writes first, instead of after 30 KB of .data.

   The GOT, read at every start, goes in front of .data.rel.ro, next to the
   TLS image and the init array, instead of after 380 KB of OpenSSL's
   method tables; it stays in the read-only-after-start (RELRO) segment
   like all of these.

   Constants without a symbol of their own (string literals, tables of
   local labels), which the symbol order cannot place, go in front of
   .rodata: all of our own (about 25 KB), and those of the C library's
   members that a submission reads (its start-up, stdio, malloc, time zone
   and tunables; seen in bench/order.sh's trace), so that they and the
   first pages of the C locale's character tables (56 KB, of which a run
   reads the first 8), which the symbol order puts first in .rodata, share
   one 64 KB window of the file with the relocations read at start. A
   member that a later C library lacks is simply not matched. */
SECTIONS {
  .init : { KEEP (*(SORT_NONE(.init))) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
  .iplt : { *(.iplt) }
} INSERT BEFORE .text;
SECTIONS {
  .got : { *(.got) }
} INSERT BEFORE .data.rel.ro;
SECTIONS {
  .rodata.hot : {
    *main.cc.o(.rodata .rodata.*)
    *libpv_*.a:*(.rodata .rodata.*)
    *libc.a:libc-start.o(.rodata.str*)
    *libc.a:C-numeric.o(.rodata.str*)
    *libc.a:vfscanf-internal.o(.rodata)
    *libc.a:fileops.o(.rodata)
    *libc.a:genops.o(.rodata.cst16)
    *libc.a:malloc.o(.rodata)
    *libc.a:tzset.o(.rodata.str*)
    *libc.a:tzfile.o(.rodata.str*)
    *libc.a:register-atfork.o(.rodata.cst16)
    *libc.a:tsearch.o(.rodata.cst16)
    *libc.a:dl-load.o(.rodata.str*)
    *libc.a:dl-tunables.o(.rodata.str*)
    *libc.a:dl-support.o(.rodata.str*)
    *libgcc_eh.a:unwind-dw2-fde-dip.o(.rodata.cst16)
    *libc.a:strtol_l.o(.rodata)
    *libc.a:mktime.o(.rodata)
    *libc.a:inet_addr.o(.rodata.cst16)
  }
} INSERT BEFORE .rodata;
SECTIONS {
  .got.plt : { *(.got.plt) }
  __libc_IO_vtables : { *(__libc_IO_vtables) }
} INSERT BEFORE .data;
