/* SPDX-FileCopyrightText: 2026 The greet developers
   SPDX-License-Identifier: MIT */
/* The whole layout of the static greet, with segments of its own, in the
   address space and the file alike, in the order a first run, which reads
   the file from disk, wants it (see layout/README.md, "The file"): the
   headers and the read-only data start-up reads; the data it touches, then
   RELRO; what it never touches of the data and the read-only data; the
   code; the unwind tables, which start-up never reads.

   Warm, the cost is page faults: a read or fetch fault maps the whole
   64 KiB window around it of a file mapping, as far as the mapping goes; a
   write to a page, or any touch of an anonymous page, costs a fault of its
   own. So what start-up touches lies on as few pages as can hold it: the
   order file lists it first in each output section, and the lead script,
   which greet-trace writes and which is linked before this one, gathers
   what start-up touches of the data and the read-only data in output
   sections of their own (.rodata.hot, .data.read, .data.written). */
PHDRS {
  headers PT_PHDR PHDRS;
  hot_read_only PT_LOAD FILEHDR PHDRS;
  hot_data PT_LOAD;
  relro PT_LOAD;
  cold_data PT_LOAD;
  cold_read_only PT_LOAD;
  code PT_LOAD;
  unwind PT_LOAD;
  tls PT_TLS FLAGS(4);
  gnu_relro PT_GNU_RELRO FLAGS(4);
  eh_frame_hdr PT_GNU_EH_FRAME FLAGS(4);
  stack PT_GNU_STACK FLAGS(6);
  notes PT_NOTE FLAGS(4);
}

SECTIONS {
  . = 0x200000 + SIZEOF_HEADERS;
  .note.gnu.build-id : { *(.note.gnu.build-id) } :hot_read_only :notes
  .note.ABI-tag : { *(.note.ABI-tag) } :hot_read_only :notes
  .rela.dyn : { *(.rela.*) } :hot_read_only
  /* Merged strings and constants: no script can name the pieces start-up
     reads (the kernel too, such as readlink's path), so all of them. */
  .rodata.merged : { *(.rodata.str* .rodata.cst*) INPUT_SECTION_FLAGS(SHF_MERGE) *(.rodata .rodata.*) }

  /* The writable area from a window's start: first the data start-up
     touches, the objects it writes last, from a page's start; with
     zero-initialised objects among the initialised ones in the file, they
     share the fewest pages. Their segment ends with zeros that are not in
     the file, so exec zeroes the rest of its last page, one start-up writes
     anyway: that write, before the first instruction, reads the file
     around that page, everything before it up to the headers at 512 KiB of
     read-ahead, and everything start-up touches. */
  __libc_subfreeres ALIGN(0x10000) : { *(__libc_subfreeres) } :hot_data
  __libc_IO_vtables : { *(__libc_IO_vtables) } :hot_data
  __libc_atexit : { *(__libc_atexit) } :hot_data
  __libc_freeres_ptrs : { *(__libc_freeres_ptrs) } :hot_data
  .bss.hot (NOLOAD) : { . += 1; } :hot_data
  /* The C library's start-up allocator begins at _end, on the rest of that
     page, which exec has zeroed and made the process's own. */
  PROVIDE(_edata = .); PROVIDE(edata = .); PROVIDE(__bss_start = .);
  PROVIDE(_end = .); PROVIDE(end = .);

  /* Then RELRO, in the same window: the IRELATIVE slots and then the
     read-only-after-start-up objects written at start-up share its first
     page. It ends on a page boundary in the file too, so that exec has no
     partial page to zero. */
  .got.plt ALIGN(0x1000) : { *(.got.plt) } :relro :gnu_relro
  .data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) } :relro :gnu_relro
  .tdata : { *(.tdata .tdata.*) } :relro :gnu_relro :tls
  .tbss : { *(.tbss .tbss.*) } :relro :gnu_relro :tls
  .fini_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.fini_array.*))) KEEP(*(.fini_array)) } :relro :gnu_relro
  .init_array : { KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*))) KEEP(*(.init_array)) } :relro :gnu_relro
  .got : { *(.got) . = ALIGN(0x1000); } :relro :gnu_relro

  /* What start-up never touches of the data and the read-only data, and
     the unwind tables' index, between the data start-up touches and the
     code: so that, at 128 KiB of read-ahead, the read around the data's
     last page stops short of _start's page, and _start's own read, which
     goes forward from it, takes in the code start-up runs next (it runs
     down from its third window), not a page run of it at a time. */
  .data : { *(.data .data.* .bss .bss.* COMMON) } :cold_data
  .tm_clone_table : { *(.tm_clone_table) } :cold_data
  .rodata ALIGN(0x1000) : { *(.rodata .rodata.*) } :cold_read_only
  .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) } :cold_read_only
  .eh_frame_hdr : { *(.eh_frame_hdr) } :cold_read_only :eh_frame_hdr
  . = ALIGN(0x1000);

  /* The code from a window's start: .init, .fini and .iplt run at start-up
     too, so they come first, before the ordered .text; or right after the
     lead section, whose code run starts the window, where the lead script
     (inserted before .init, and in this segment) has put one there. */
  .init ALIGN(DEFINED(greet_lead_end) ? 4 : 0x10000) : { KEEP(*(SORT_NONE(.init))) } :code
  .fini : { KEEP(*(SORT_NONE(.fini))) } :code
  .iplt : { *(.iplt) } :code
  .text : { *(.text .text.*) } :code
  __libc_freeres_fn : { *(__libc_freeres_fn) } :code
  PROVIDE(_etext = .); PROVIDE(etext = .);

  /* The unwind tables, read only where an exception is thrown. */
  .eh_frame : { KEEP(*(.eh_frame)) } :unwind
}
