// SPDX-FileCopyrightText: 2026 The greet developers
// SPDX-License-Identifier: MIT
// What the link is given: the order made from what a run touched and
// reaches, and the linker script that places the lead.
#pragma once

#include "place.hpp"
#include "reach.hpp"
#include "symbols.hpp"
#include "touched.hpp"
#include "variants.hpp"

#include <string>
#include <vector>

// For lld's --symbol-ordering-file, one name a line, of those the linker
// can tell apart:
//   code      the code's sequence (see code_sequence());
//   written   each object written, smallest first, so that a large one
//             written in part does not push the small ones onto a page of
//             their own;
//   read      each writable object only read, then each constant, in
//             address order.
std::vector<std::string> make_order(const Symbols &symbols, const Variants &variants, const Touched &touched,
				    const Reached &reached, const Placement &placement);
// The input sections of what start-up touches of the data and the
// read-only data, as the link lays them out: those holding an object
// written, in the order's sequence; of the rest, those holding an object
// only read; those of the read-only data holding an object the order
// lists (read, or named by the code reached), in the order's sequence, or
// anything else read, but a variant's reads (they differ by processor), and
// then every one of each variant's own file, whichever runs; the
// one whose read part is the shortest head of it last, so that its cold
// rest ends the run. A section no script can name (merged strings) is left
// to greet.ld.
struct Gathered {
	std::vector<const InputSection *> data_written, data_read, constants;
};
Gathered gather(const std::vector<InputSection> &sections, const Variants &variants, const Touched &touched,
		const Reached &reached);

// The linker script that puts placement's lead in front of .init, and
// gathers what start-up touches of the data and the read-only data in
// output sections of their own at the front of the file; or one that does
// neither; see greet.ld.
std::string lead_script(const Placement &placement, const Gathered &gathered);
