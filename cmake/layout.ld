/* Added to ld.lld's own layout (INSERT), for the release link.
   The start-up and exit code and the stubs through which the C library's
   processor-specific string functions are called go in front of .text,
   next to the code laid out first (postvane/symbol-order.txt), instead of
   after the 4 MB of it. The GOT, read at every start, goes in front of
   .data.rel.ro, next to the TLS image and the init array, instead of after
   380 KB of OpenSSL's method tables; it stays in the read-only-after-start
   (RELRO) segment like all of these. */
SECTIONS {
  .init : { KEEP (*(SORT_NONE(.init))) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
  .iplt : { *(.iplt) }
} INSERT BEFORE .text;
SECTIONS {
  .got : { *(.got) }
} INSERT BEFORE .data.rel.ro;
