// Console report for checking a data loader before training: split, batch
// counts, the shapes of the first batch and the dataset's length maxima.
#include "support/pyhelp.h"

#include <optional>
#include <string>

namespace {
using namespace cvs;

const std::string kRuleEq(50, '=');
const std::string kRuleDash(50, '-');

// Pads the label with spaces to at least 25 characters so the colons line up; a longer label is
// kept whole, e.g. "Shifted Transcript Shape" (24 characters) gets one space.
std::string labelled(const char *label, const std::string &value) {
  std::string line(label);
  line.resize(std::max<size_t>(line.size(), 25), ' ');
  return line + ": " + value;
}

// The presence test: only AttributeError means absent.
bool has(py::handle obj, const char *name) {
  // The attribute is fetched, not just looked up, so a property runs; the reference is dropped at
  // once because only presence matters.
  PyObject *r = PyObject_GetAttrString(obj.ptr(), name);
  if (r) {
    Py_DECREF(r);
    return true;
  }
  clear_only(PyExc_AttributeError);
  return false;
}

// Default text form of a shape: [8, 412, 80].
std::string shape_text(py::handle item) {
  py::list dims;
  // Each dimension goes through int() so the list prints plain integers, whatever integer type the
  // shape holds.
  for (py::handle d : item.attr("shape")) dims.append(py::int_(py::reinterpret_borrow<py::object>(d)));
  return str(dims);
}

void print_shapes(py::handle feats, py::handle transcripts_shifted, py::handle transcripts_golden,
                  py::handle feat_lengths, py::handle transcript_lengths) {
  const std::pair<const char *, py::handle> items[] = {
      {"Feature Shape", feats},
      {"Shifted Transcript Shape", transcripts_shifted},
      {"Golden Transcript Shape", transcripts_golden},
      {"Feature Lengths Shape", feat_lengths},
      {"Transcript Lengths Shape", transcript_lengths},
  };
  // A None entry prints nothing, so the text-only layout shows just its three shapes.
  for (const auto &[label, item] : items)
    if (!item.is_none()) print(labelled(label, shape_text(item)));
}

void batchprobe(py::object dataloader) {
  print(kRuleEq);
  print(str(py::str("Dataloader Verification").attr("center")(50)));
  print(kRuleEq);
  print(labelled("Dataloader Partition", format(py::object(dataloader.attr("dataset").attr("partition")), "")));
  print(kRuleDash);
  print(labelled("Number of Batches", str(py::int_(py::len(dataloader)))));
  print(labelled("Batch Size", format(py::object(dataloader.attr("batch_size")), "")));
  print(kRuleDash);
  print(std::string("Checking shapes of the data...") + std::string(20, ' ') + "\n");

  std::optional<py::object> max_feat_len, max_text_len;
  // Only the first batch is used; the loop stops as soon as the second arrives.
  size_t i = 0;
  for (py::handle batch : dataloader) {
    if (i++ > 0) break;
    py::object dataset = dataloader.attr("dataset");
    // A dataset with feat_max_len yields 5-tuples of features, shifted and golden transcripts and
    // both length tensors; one with only text_max_len yields 3-tuples matching (shifted, golden,
    // lengths); any other dataset prints no shapes.
    if (has(dataset, "feat_max_len")) {
      auto b = unpack(batch, 5);
      print_shapes(b[0], b[1], b[2], b[3], b[4]);
      // The maxima are only read inside the loop, so a loader that yields no batch leaves both
      // unset.
      max_feat_len = dataset.attr("feat_max_len");
      max_text_len = dataset.attr("text_max_len");
    } else if (has(dataset, "text_max_len")) {
      auto b = unpack(batch, 3);
      print_shapes(py::none(), b[0], b[1], py::none(), b[2]);
      max_text_len = dataset.attr("text_max_len");
    }
  }

  print(kRuleDash);
  // Each maximum prints only when a first batch was read and matched one of the two layouts.
  if (max_feat_len) print(labelled("Max Feature Length", format(*max_feat_len, "")));
  if (max_text_len) print(labelled("Max Transcript Length", format(*max_text_len, "")));
  py::object dataset = dataloader.attr("dataset");
  if (has(dataset, "get_avg_chars_per_token"))
    print(labelled("Avg. Chars per Token", format(py::object(dataset.attr("get_avg_chars_per_token")()), ".2f")));
  print(kRuleEq);
}

}  // namespace

CVS_MODULE(batchprobe, m) {
  py::options options;
  // With pybind11's generated signature off, the signature line in the sig_doc text is the one the
  // docstring shows.
  options.disable_function_signatures();
  m.def("batchprobe", &batchprobe, py::arg("dataloader"),
        sig_doc("batchprobe", "dataloader",
                "Prints the split, batch counts, first-batch shapes and length maxima of a "
                "data loader.")
            .c_str());
}
