// What the speech trainers of module corvane.trainers.speechfit share across
// their source files (the module is one translation unit; ProgressiveTrainer is
// added from corvane/trainers/progressive.h at the end of the module's init).
#pragma once

#include "support/settings.h"
#include "support/torchhelp.h"

#include <string>

namespace corvane_speechfit {
namespace py = pybind11;

inline constexpr const char *kModule = "corvane.trainers.speechfit";

// A name of the speech module (torch, nn, tqdm, Subset, ASRTrainer, ...), looked
// up when called so tests can patch it.
py::object speech_attr(const char *name);

// ASRTrainer's own _train_epoch (see cvs::resolves_to), set when the module
// loads and held for its life.
extern PyObject *g_own_train_epoch;
py::handle own_train_epoch();

// nn.CrossEntropyLoss(ignore_index=self.tokenizer.pad_id, label_smoothing=...).
py::object new_ce_criterion(py::handle self, py::handle label_smoothing);

// What config['loss']['label_smoothing'] may hold: torch's loss takes it as a float.
cvs::Rule label_smoothing_rule();

}  // namespace corvane_speechfit
