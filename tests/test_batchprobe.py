import numpy as np
import pytest
import torch
from torch.utils.data import BatchSampler, DataLoader, Dataset, SequentialSampler

from corvane.data.batchprobe import batchprobe
from corvane.data.textcorpus import LMDataset
from corvane.data.tokenizer import VellTokenizer

HEAD = [
    "=" * 50,
    "             Dataloader Verification              ",
    "=" * 50,
]


def report_head(partition, batches, batch_size):
    return HEAD + [
        f"Dataloader Partition     : {partition}",
        "-" * 50,
        f"Number of Batches        : {batches}",
        f"Batch Size               : {batch_size}",
        "-" * 50,
        "Checking shapes of the data...                    ",
        "",
    ]


def lines(capsys):
    return capsys.readouterr().out.split("\n")[:-1]


class SpeechSet(Dataset):
    """A caller's speech dataset in miniature: fixed-size utterances and transcripts."""

    partition = "dev-clean"
    feat_max_len = 412
    text_max_len = 37

    def __init__(self, n=5, with_targets=True, avg=3.14159):
        self.n, self.with_targets, self.avg = n, with_targets, avg

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        return i

    def get_avg_chars_per_token(self):
        return self.avg

    def collate_fn(self, items):
        b = len(items)
        feats, feat_lengths = torch.zeros(b, 412, 80), torch.full((b,), 412)
        if not self.with_targets:
            return feats, None, None, feat_lengths, None
        return feats, torch.zeros(b, 37, dtype=torch.long), torch.zeros(b, 37, dtype=torch.long), feat_lengths, torch.full((b,), 37)


class Loader:
    """Minimal loader that counts the batches drawn from it."""

    def __init__(self, dataset, batches, batch_size=2, fail_at=None):
        self.dataset, self.batches, self.batch_size, self.fail_at = dataset, batches, batch_size, fail_at
        self.drawn = 0

    def __len__(self):
        return len(self.batches)

    def __iter__(self):
        for i, b in enumerate(self.batches):
            if i == self.fail_at:
                raise RuntimeError("loader broke")
            self.drawn += 1
            yield b


class Bare:
    partition = "train"


def test_language_model_loader(tmp_path, capsys):
    folder = tmp_path / "train"
    folder.mkdir()
    for i, text in enumerate(["hello", "a longer transcript", "hi", "abc", "the last one here"]):
        np.save(folder / f"{i}.npy", np.array([text]))
    ds = LMDataset("train", {"dataset": {"root": str(tmp_path)}}, VellTokenizer())
    capsys.readouterr()
    loader = DataLoader(ds, batch_size=4, collate_fn=ds.collate_fn)
    T = ds.collate_fn([ds[i] for i in range(4)])[0].shape[1]

    assert batchprobe(loader) is None

    assert lines(capsys) == report_head("train", 2, 4) + [
        f"Shifted Transcript Shape : [4, {T}]",
        f"Golden Transcript Shape  : [4, {T}]",
        "Transcript Lengths Shape : [4]",
        "-" * 50,
        f"Max Transcript Length    : {ds.text_max_len}",
        f"Avg. Chars per Token     : {ds.get_avg_chars_per_token():.2f}",
        "=" * 50,
    ]


def test_speech_loader(capsys):
    ds = SpeechSet()
    batchprobe(dataloader=DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn))
    assert lines(capsys) == report_head("dev-clean", 3, 2) + [
        "Feature Shape            : [2, 412, 80]",
        "Shifted Transcript Shape : [2, 37]",
        "Golden Transcript Shape  : [2, 37]",
        "Feature Lengths Shape    : [2]",
        "Transcript Lengths Shape : [2]",
        "-" * 50,
        "Max Feature Length       : 412",
        "Max Transcript Length    : 37",
        "Avg. Chars per Token     : 3.14",
        "=" * 50,
    ]


def test_speech_test_set_without_targets(capsys):
    ds = SpeechSet(with_targets=False, avg=0)
    batchprobe(DataLoader(ds, batch_size=8, collate_fn=ds.collate_fn))
    assert lines(capsys)[-8:] == [
        "",
        "Feature Shape            : [5, 412, 80]",
        "Feature Lengths Shape    : [5]",
        "-" * 50,
        "Max Feature Length       : 412",
        "Max Transcript Length    : 37",
        "Avg. Chars per Token     : 0.00",
        "=" * 50,
    ]


def test_empty_loader(capsys):
    ds = SpeechSet(n=0)
    batchprobe(DataLoader(ds, batch_size=4, collate_fn=ds.collate_fn))
    assert lines(capsys) == report_head("dev-clean", 0, 4) + [
        "-" * 50,
        "Avg. Chars per Token     : 3.14",
        "=" * 50,
    ]


def test_dataset_of_neither_kind_draws_two_batches(capsys):
    loader = Loader(Bare(), [("x",)] * 5)
    batchprobe(loader)
    assert lines(capsys) == report_head("train", 5, 2) + ["-" * 50, "=" * 50]
    assert loader.drawn == 2


def test_batch_size_none_from_batch_sampler(capsys):
    ds = SpeechSet(n=3)
    sampler = BatchSampler(SequentialSampler(ds), batch_size=2, drop_last=False)
    batchprobe(DataLoader(ds, batch_sampler=sampler, collate_fn=ds.collate_fn))
    assert "Batch Size               : None" in lines(capsys)


def test_wrong_item_count_fails_after_the_heading(capsys):
    loader = Loader(SpeechSet(), [(torch.zeros(2, 3),) * 3])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        batchprobe(loader)
    assert lines(capsys) == report_head("dev-clean", 1, 2)


def test_second_batch_failure_comes_after_first_shapes(capsys):
    batch = (torch.zeros(2, 5, dtype=torch.long), torch.zeros(2, 5, dtype=torch.long), torch.tensor([5, 3]))
    loader = Loader(type("LMLike", (), {"partition": "train", "text_max_len": 5})(), [batch, batch], fail_at=1)
    with pytest.raises(RuntimeError, match="loader broke"):
        batchprobe(loader)
    assert lines(capsys)[-1] == "Transcript Lengths Shape : [2]"


def test_only_attribute_errors_mean_absent(capsys):
    class Faulty(Bare):
        @property
        def feat_max_len(self):
            raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        batchprobe(Loader(Faulty(), [("x",)]))


@pytest.mark.parametrize(
    "loader, error",
    [
        (Loader(object(), []), AttributeError),  # dataset without partition
        (type("NoLen", (), {"dataset": Bare(), "batch_size": 1})(), TypeError),
    ],
)
def test_loader_failures(capsys, loader, error):
    with pytest.raises(error):
        batchprobe(loader)
