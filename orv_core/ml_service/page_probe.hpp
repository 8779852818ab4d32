#pragma once
// The template's pages as its workers need them. The pages a worker's
// analysis needs in its page tables are those it writes (each write would
// copy the page from the template while the worker judges its request) and
// those of the libraries' files it reads (code and constants, which a fork
// does not map in the child). The template learns them once, by a probe that
// analyses as a worker does in the template's image, and each waiting worker
// copies and maps them beforehand, in a few calls instead of a fault each.
#include <functional>

namespace orv::ml_service {

// In the template: its anonymous memory (the interpreter's heap, the models)
// in huge pages where the system allows, so that a fork copies one page-table
// entry per 2 MB instead of 512 and a worker's end frees as many fewer. A
// worker's first write to such a page still copies only 4 KiB of it.
void use_huge_pages();

// In the template, GIL held: forks a probe that runs `analysis` under the
// interpreter's start of a multiprocessing child, to the end of that child's
// run, and keeps the pages the probe had to copy (present and mapped in the
// probe alone) and the file pages it mapped (present: a fork maps none).
// Nothing is kept when the probe cannot be made or does not report.
void learn_used_pages(const std::function<void()>& analysis);

// In a new worker: copies and maps the learned pages ahead. A refused or
// vanished range is left to be copied or mapped when first touched.
void map_pages_ahead();

}  // namespace orv::ml_service
