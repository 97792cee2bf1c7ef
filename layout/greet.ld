/* SPDX-FileCopyrightText: 2026 The greet developers
   SPDX-License-Identifier: MIT */
/* The whole layout of the static greet, in the order start-up needs it, in
   the address space and in the file alike: the headers and read-only data,
   RELRO, the data, the code, and last the unwind tables, which start-up
   never reads. So what start-up touches of the file lies in one run from
   its start, and a first run, which reads the file from disk, reads that
   run and not the cold code and tables after it.

   Warm, the cost is page faults: a read or fetch fault maps the whole
   64 KiB window around it of a file mapping, as far as the mapping goes; a
   write to a page, or any touch of an anonymous page, costs a fault of its
   own. So what start-up touches lies on as few pages as can hold it: the
   order file lists it first in each output section. */
SECTIONS {
  . = 0x200000 + SIZEOF_HEADERS;
  .note.gnu.build-id : { *(.note.gnu.build-id) }
  .note.ABI-tag : { *(.note.ABI-tag) }
  .rela.dyn : { *(.rela.*) }
  .rodata : { *(.rodata .rodata.*) }

  /* The writable area from a window's start, RELRO first: the IRELATIVE
     slots and then the read-only-after-start-up objects written at start-up
     share its first page. RELRO ends on a page boundary in the file too, so
     that exec has no partial page to zero. */
  .got.plt ALIGN(0x10000) : { *(.got.plt) }
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
  .tdata : { *(.tdata .tdata.*) }
  .tbss : { *(.tbss .tbss.*) }
  .fini_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*))) KEEP(*(.fini_array)) }
  .init_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*))) KEEP(*(.init_array)) }
  .got : { *(.got) . = ALIGN(0x1000); }

  /* Then the rest, with zero-initialised objects among the initialised ones,
     in the file, from a page's start: the objects start-up writes, then those
     it reads, are listed first by the order and so share the fewest pages,
     inside the window that one read fault maps. _end is the data's end, where
     the C library's start-up allocator begins, on a page the data maps. */
  __libc_subfreeres : { *(__libc_subfreeres) }
  __libc_IO_vtables : { *(__libc_IO_vtables) }
  __libc_atexit : { *(__libc_atexit) }
  __libc_freeres_ptrs : { *(__libc_freeres_ptrs) }
  .data ALIGN(0x1000) : { *(.data .data.* .bss .bss.* COMMON) }
  .tm_clone_table : { *(.tm_clone_table) }
  PROVIDE(_edata = .); PROVIDE(edata = .); PROVIDE(__bss_start = .);
  PROVIDE(_end = .); PROVIDE(end = .);

  /* The code from a window's start: .init, .fini and .iplt run at start-up
     too, so they come first, before the ordered .text; or right after the
     lead section, whose code run starts the window, where the lead script
     (inserted before .init) has put one in front of them. */
  .init ALIGN(DEFINED(greet_lead_end) ? 4 : 0x10000) : { KEEP(*(SORT_NONE(.init))) }
  .fini : { KEEP(*(SORT_NONE(.fini))) }
  .iplt : { *(.iplt) }
  .text : { *(.text .text.*) }
  __libc_freeres_fn : { *(__libc_freeres_fn) }
  PROVIDE(_etext = .); PROVIDE(etext = .);

  /* Read only where an exception is thrown: after everything start-up runs. */
  .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) }
  .eh_frame_hdr : { *(.eh_frame_hdr) }
  .eh_frame : { KEEP(*(.eh_frame)) }
}
