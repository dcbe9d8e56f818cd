import errno
import os
import pickle
import random
import re
import warnings
from collections.abc import Mapping

import numpy as np
import pytest
import torch
import yaml
from torch.utils.data import DataLoader, Dataset

from configlib import HeldDict, HeldList, held
from corvane.data import textcorpus
from corvane.data.textcorpus import LMDataset
from corvane.data.tokenizer import VellTokenizer
from textsettings import carriers, held_number


class CharTokenizer:
    """One id per character (its code point); tests can pick the special ids."""

    def __init__(self, pad_id=0, sos_id=1, eos_id=2):
        self.pad_id, self.sos_id, self.eos_id = pad_id, sos_id, eos_id

    def encode(self, text):
        return [ord(c) for c in text]


class WordTokenizer(CharTokenizer):
    def encode(self, text):
        return [len(w) for w in text.split()]


class TableTokenizer(CharTokenizer):
    def __init__(self, table, **ids):
        super().__init__(**ids)
        self.table = table

    def encode(self, text):
        return list(self.table[text])


def write_corpus(root, partition, files):
    """files: name -> array (or anything np.array accepts); returns the partition folder."""
    folder = root / partition
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        arr = content if isinstance(content, np.ndarray) else np.array(content)
        with open(folder / name, "wb") as f:
            np.save(f, arr)
    return folder


def load(root, tokenizer=None, partition="train", **section):
    return LMDataset(partition, {"dataset": {"root": str(root), **section}}, tokenizer or CharTokenizer())


# ---------------------------------------------------------------------------
# Corpus files
# ---------------------------------------------------------------------------


def test_only_npy_files_in_name_order(tmp_path, capsys):
    folder = write_corpus(tmp_path, "train", {"b.npy": ["bb"], "a.npy": ["a"], "c.NPY": ["ccc"]})
    (folder / "notes.txt").write_text("not a transcript")
    (folder / "sub").mkdir()
    write_corpus(folder, "sub", {"d.npy": ["dddd"]})

    ds = load(tmp_path)

    assert ds.text_dir == os.path.join(str(tmp_path), "train")
    assert ds.text_files == [os.path.join(ds.text_dir, "a.npy"), os.path.join(ds.text_dir, "b.npy")]
    assert ds.transcripts_shifted == [[1, ord("a")], [1, ord("b"), ord("b")]]
    assert len(ds) == ds.length == 2
    out, err = capsys.readouterr()
    assert out == "Loading transcripts for train partition...\n"
    assert "2/2" in err  # the progress bar, on stderr


@pytest.mark.parametrize(
    "section, kept",
    [
        ({}, 7),
        ({"subset_size": -1}, 7),
        ({"subset_size": 0}, 7),
        ({"subset_size": 0.5}, 3),
        ({"subset_size": 1}, 7),
        ({"subset_size": 1.0}, 7),
        ({"subset_size": 0.1}, 0),
        ({"subset_size": 2.7}, 2),
        ({"subset_size": 10}, 7),
        ({"subset": 0.5}, 3),
        ({"subset": 2, "subset_size": 5}, 5),
    ],
)
def test_subset_rule(tmp_path, section, kept):
    names = [f"{i:02d}.npy" for i in range(7)]
    write_corpus(tmp_path, "train", {n: [str(i)] for i, n in enumerate(names)})
    ds = load(tmp_path, **section)
    assert [os.path.basename(p) for p in ds.text_files] == names[:kept]
    assert len(ds) == kept


def test_subset_fraction_rounds_down_in_double_precision(tmp_path):
    write_corpus(tmp_path, "train", {f"{i:03d}.npy": ["x"] for i in range(100)})
    assert len(load(tmp_path, subset_size=0.29)) == 28


def test_config_without_dataset_section_is_the_section(tmp_path):
    write_corpus(tmp_path, "valid", {"a.npy": ["hi"]})
    config = {"root": str(tmp_path), "subset": -1}
    ds = LMDataset(partition="valid", config=config, tokenizer=CharTokenizer())
    assert ds.config is config and ds.partition == "valid"
    assert ds.transcripts_golden == [[ord("h"), ord("i"), 2]]


def _save_v(version):
    def save(f, arr):
        np.lib.format.write_array(f, arr, version=version)

    return save


def _handmade_header(f, arr):
    # Keys in another order, double quotes, no trailing comma: still a valid header.
    header = '{"shape": (%d,), "fortran_order": True, "descr": "<U%d"}' % (arr.shape[0], arr.itemsize // 4)
    header = header.encode("latin1")
    pad = 64 - (10 + len(header) + 1) % 64
    f.write(b"\x93NUMPY\x01\x00" + (len(header) + pad + 1).to_bytes(2, "little") + header + b" " * pad + b"\n")
    f.write(arr.astype("<U%d" % (arr.itemsize // 4)).tobytes())


@pytest.mark.parametrize(
    "arr, save",
    [
        (np.array(["ab", "c"]), np.save),
        (np.array("one whole transcript"), np.save),
        (np.array([], dtype="<U3"), np.save),
        (np.array(["héllo ", "wörld", "😀 ✓"]), np.save),
        (np.array(["a\x00b", "tail"]), np.save),  # only trailing NULs are padding
        (np.array(["big", "endian"], dtype=">U6"), np.save),
        (np.array(["version", "two"]), _save_v((2, 0))),
        (np.array(["version", "three ✓"]), _save_v((3, 0))),
        (np.array(["key", "order"]), _handmade_header),
    ],
    ids=["two", "0-d", "empty", "unicode", "inner-nul", "big-endian", "v2", "v3", "handmade"],
)
def test_transcript_is_the_joined_array(tmp_path, arr, save):
    folder = tmp_path / "train"
    folder.mkdir()
    with open(folder / "a.npy", "wb") as f:
        save(f, arr)
    expected = "".join(np.load(folder / "a.npy").reshape(-1))

    ds = load(tmp_path)

    assert ds.transcripts_shifted == [[1] + [ord(c) for c in expected]]
    assert ds.total_chars == len(expected)


# Hand-made files: the dataset must read exactly what np.load(allow_pickle=False)
# reads, with the same warnings, and fail where np.load fails.


def _npy(header, data=b"", version=(1, 0), pad=True):
    raw = header.encode("latin1" if version < (3, 0) else "utf8")
    if pad:
        prefix = 10 if version[0] == 1 else 12
        raw += b" " * (-(prefix + len(raw) + 1) % 64) + b"\n"
    size = len(raw).to_bytes(2 if version[0] == 1 else 4, "little")
    return b"\x93NUMPY" + bytes(version) + size + raw + data


def _hdr(descr="<U3", shape="(2,)", fortran="False"):
    return "{'descr': '%s', 'fortran_order': %s, 'shape': %s, }" % (descr, fortran, shape)


def _chars(texts, width=3, order="<"):
    return np.array(texts, dtype=f"{order}U{width}").tobytes()


def _outcome(read):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            return "ok", read(), len(caught)
        except Exception as e:  # noqa: BLE001 - the kind is what is compared
            return "error", type(e), len(caught)


def _numpy_reads(path):
    def read():
        arr = np.load(path, allow_pickle=False)
        return "".join(arr.reshape(-1) if arr.ndim == 0 else arr)

    return _outcome(read)


def _dataset_reads(root):
    def read():
        ds = load(root)
        return "".join(map(chr, ds.transcripts_shifted[0][1:]))

    return _outcome(read)


AB_CDE = _chars(["ab", "cde"])

CRAFTED = {
    # read by both
    "plain": _npy(_hdr(), AB_CDE),
    "v2": _npy(_hdr(), AB_CDE, (2, 0)),
    "v3": _npy(_hdr(), AB_CDE, (3, 0)),
    "no-padding": _npy("{'descr': '<U3', 'fortran_order': False, 'shape': (2,)}", AB_CDE, pad=False),
    "tight-spacing": _npy("{'descr':'<U3','fortran_order':False,'shape':( 2 , )}", AB_CDE),
    "leading-space": _npy(" " + _hdr(), AB_CDE),
    "line-break-inside": _npy("{'descr': '<U3',\n'fortran_order': False,\r'shape': (2,), }", AB_CDE),
    "descr-leading-zero": _npy(_hdr(descr="<U03"), AB_CDE),
    "descr-space": _npy(_hdr(descr="<U 3"), AB_CDE),
    "native-order": _npy(_hdr(descr="|U3"), AB_CDE),
    "big-endian": _npy(_hdr(descr=">U3"), _chars(["ab", "cd€"], order=">")),
    "fortran-order": _npy(_hdr(fortran="True"), AB_CDE),
    "data-after-array": _npy(_hdr(), AB_CDE + b"more bytes"),
    "padding-only": _npy(_hdr(), b"\0" * 24),
    "inner-and-leading-nul": _npy(_hdr(shape="(1,)"), _chars(["\0a\0"])),
    "surrogate": _npy(_hdr(descr="<U2", shape="(1,)"), (0xD800).to_bytes(4, "little") + b"A\0\0\0"),
    "zero-width": _npy(_hdr(descr="<U0", shape="(5,)")),
    "zero-width-0d": _npy(_hdr(descr="<U0", shape="()")),
    "shape-zeros": _npy(_hdr(shape="(00,)")),
    "rows-of-nothing": _npy(_hdr(shape="(0, 3)")),
    "rows": _npy(_hdr(shape="(1, 2)"), AB_CDE),
    "bytes": _npy(_hdr(descr="|S3"), b"ab\0cde"),
    "python2-long": _npy(_hdr(shape="(2L,)"), AB_CDE),  # np.load warns
    "empty-file": b"",
    "magic-only": b"\x93NUMPY",
    # refused by np.load, so by the dataset too
    "version-1.1": _npy(_hdr(), AB_CDE, (1, 1)),
    "version-4": _npy(_hdr(), AB_CDE, (4, 0)),
    "shape-not-a-tuple": _npy(_hdr(shape="(2)"), AB_CDE),
    "python2-long-v3": _npy(_hdr(shape="(2L,)"), AB_CDE, (3, 0)),
    "leading-zero": _npy(_hdr(shape="(02,)"), AB_CDE),
    "long-suffix-in-descr": _npy(_hdr(descr="<U3L"), AB_CDE),
    "line-break-in-string": _npy(_hdr(descr="<U\n3"), AB_CDE),
    "header-over-10000": _npy(_hdr() + " " * 10050, AB_CDE, (2, 0)),
    "item-too-wide": _npy(_hdr(descr="<U536870912", shape="(0,)")),
    "indented-last-line": _npy(_hdr() + "\n   ", AB_CDE, (3, 0), pad=False),
    "extra-key": _npy("{'descr': '<U3', 'fortran_order': False, 'shape': (2,), 'x': 1}", AB_CDE),
    "missing-key": _npy("{'descr': '<U3', 'shape': (2,)}", AB_CDE),
    "negative-width": _npy(_hdr(descr="<U-3"), AB_CDE),
    "truncated-data": _npy(_hdr(), AB_CDE[:-1]),
    "huge-count": _npy(_hdr(shape="(99999999999999,)"), AB_CDE),
}


@pytest.mark.parametrize("blob", CRAFTED.values(), ids=CRAFTED.keys())
def test_crafted_file_reads_as_numpy_reads_it(tmp_path, capsys, blob):
    folder = tmp_path / "train"
    folder.mkdir()
    (folder / "a.npy").write_bytes(blob)
    assert _dataset_reads(tmp_path) == _numpy_reads(folder / "a.npy")


def test_every_truncation_reads_as_numpy_reads_it(tmp_path, capsys):
    # Each prefix of a valid file, header fields included: no read past the end.
    folder = tmp_path / "train"
    folder.mkdir()
    blob = _npy(_hdr(), AB_CDE, (2, 0))
    for k in range(len(blob)):
        (folder / "a.npy").write_bytes(blob[:k])
        assert _dataset_reads(tmp_path) == _numpy_reads(folder / "a.npy"), k


def test_zero_width_strings_join_to_nothing_however_many(tmp_path, capsys):
    # np.load + join would build a list of 10**15 strings first.
    folder = tmp_path / "train"
    folder.mkdir()
    (folder / "a.npy").write_bytes(_npy(_hdr(descr="<U0", shape="(1000000000000000,)")))
    ds = load(tmp_path)
    assert ds.transcripts_shifted == [[1]] and ds.total_chars == 0


@pytest.mark.parametrize("shape", ["(1,)", "(1L,)"], ids=["read-here", "read-by-numpy"])
def test_character_beyond_unicode_is_refused(tmp_path, capsys, shape):
    # NumPy makes garbage text of it, or fails with a SystemError.
    folder = tmp_path / "train"
    folder.mkdir()
    (folder / "a.npy").write_bytes(_npy(_hdr(descr="<U2", shape=shape), b"a\0\0\0" + (0x110000).to_bytes(4, "little")))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with pytest.raises(ValueError, match=r"a\.npy holds a character beyond U\+10FFFF"):
            load(tmp_path)


def test_statistics(tmp_path):
    write_corpus(tmp_path, "train", {"a.npy": ["ab cd", " ef g"], "b.npy": [""], "c.npy": ["hijk lm"]})
    ds = load(tmp_path, tokenizer=WordTokenizer())
    # "ab cd ef g" -> 4 tokens, "" -> 0, "hijk lm" -> 2
    assert ds.total_chars == 10 + 0 + 7
    assert ds.total_tokens == 6
    assert ds.text_max_len == 5
    assert ds.get_avg_chars_per_token() == pytest.approx(17 / 6)
    assert ds.transcripts_shifted[1] == [1] and ds.transcripts_golden[1] == [2]


def test_average_of_ten_chars_over_four_tokens(tmp_path):
    write_corpus(tmp_path, "train", {"a.npy": ["ab cd ef g"]})
    assert load(tmp_path, tokenizer=WordTokenizer()).get_avg_chars_per_token() == 2.5


def test_empty_partition(tmp_path, capsys):
    (tmp_path / "test").mkdir()
    ds = load(tmp_path, partition="test")
    out = capsys.readouterr().out
    assert out == "Loading transcripts for test partition...\n"
    assert len(ds) == 0 and ds.text_max_len == 0 and ds.total_tokens == 0
    avg = ds.get_avg_chars_per_token()
    assert avg == 0 and type(avg) is int


def test_special_ids_are_read_once(tmp_path):
    write_corpus(tmp_path, "train", {"a.npy": ["x"]})
    tok = CharTokenizer(pad_id=7, sos_id=8, eos_id=9)
    ds = load(tmp_path, tokenizer=tok)
    tok.sos_id = 100
    assert (ds.eos_token, ds.sos_token, ds.pad_token) == (9, 8, 7)
    assert ds.transcripts_shifted == [[8, ord("x")]] and ds.transcripts_golden == [[ord("x"), 9]]


def test_list_subclass_from_encode(tmp_path):
    # Counted with len(), joined by its contents, as list concatenation does.
    class Ids(list):
        def __len__(self):
            return 1000

    write_corpus(tmp_path, "train", {"a.npy": ["ab"]})
    tok = CharTokenizer()
    tok.encode = lambda text: Ids([5, 6])
    ds = load(tmp_path, tokenizer=tok)
    assert ds.transcripts_shifted == [[1, 5, 6]] and ds.transcripts_golden == [[5, 6, 2]]
    assert (ds.total_tokens, ds.text_max_len) == (1000, 1001)


# ---------------------------------------------------------------------------
# Construction failures
# ---------------------------------------------------------------------------


def test_missing_root_fails_before_touching_files(tmp_path):
    with pytest.raises(KeyError, match="root"):
        LMDataset("does-not-exist", {"dataset": {"subset": 1}}, CharTokenizer())


class Untouchable:
    """A tokenizer that must not be asked for anything."""

    def __getattr__(self, name):
        raise AssertionError(f"tokenizer.{name} was read")


@pytest.mark.parametrize("hold", [lambda c: c, held], ids=["dict", "held"])
@pytest.mark.parametrize("config, key", [
    ({"dataset": {"subset": 1}}, "config['dataset']['root']"),
    ({"dataset": {}, "root": "elsewhere"}, "config['dataset']['root']"),
    ({"subset_size": 1}, "config['root']"),
])
def test_missing_root_is_named_in_full_before_anything_is_read(monkeypatch, config, key, hold):
    monkeypatch.setattr(textcorpus.os, "listdir", lambda *a: pytest.fail("a folder was listed"))
    with pytest.raises(KeyError) as err:
        LMDataset("train", hold(config), Untouchable())
    assert err.value.args[0] == key + " is missing: give the corpus folder that holds one folder per partition"


def test_ctrl_c_in_the_root_lookup_is_not_taken_for_a_missing_key():
    class Interrupting(HeldDict):
        def __contains__(self, key):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        LMDataset("train", {"dataset": Interrupting(root="data")}, CharTokenizer())


def test_missing_partition_folder(tmp_path):
    with pytest.raises(FileNotFoundError):
        load(tmp_path, partition="nope")


# One row per setting and value: the error (its type and a pattern naming the full
# key) or, for values that have a meaning, the number of corpus files kept of 7.
ROOT = object()  # stands for the corpus folder, as a str
SECTION = "config\\['dataset'\\]"


@pytest.mark.parametrize("config, outcome", [
    ({"dataset": None}, (TypeError, rf"^{SECTION} must be a dictionary of settings, got NoneType$")),
    ({"dataset": "corpus"}, (TypeError, rf"^{SECTION} must be a dictionary of settings, got str$")),
    ({"dataset": [ROOT]}, (TypeError, rf"^{SECTION} must be a dictionary of settings, got list$")),
    ({"dataset": {"root": None}}, (TypeError, rf"^{SECTION}\['root'\] must be a path .*, got NoneType$")),
    ({"dataset": {"root": 3}}, (TypeError, rf"^{SECTION}\['root'\] must be a path .*, got int$")),
    ({"dataset": {"root": [ROOT]}}, (TypeError, rf"^{SECTION}\['root'\] must be a path .*, got list$")),
    ({"dataset": {"root": {"path": ROOT}}}, (TypeError, rf"^{SECTION}\['root'\] must be a path .*, got dict$")),
    ({"root": None}, (TypeError, r"^config\['root'\] must be a path .*, got NoneType$")),
    ({"dataset": {"root": ROOT, "subset_size": None}},
     (TypeError, rf"^{SECTION}\['subset_size'\] must be a number, got NoneType$")),
    ({"dataset": {"root": ROOT, "subset_size": "0.5"}},
     (TypeError, rf"^{SECTION}\['subset_size'\] must be a number, got str '0.5'")),
    ({"dataset": {"root": ROOT, "subset_size": [0.5]}},
     (TypeError, rf"^{SECTION}\['subset_size'\] must be a number, got list$")),
    ({"dataset": {"root": ROOT, "subset": None}}, (TypeError, rf"^{SECTION}\['subset'\] must be a number, got NoneType$")),
    ({"dataset": {"root": ROOT, "subset": "2"}}, (TypeError, rf"^{SECTION}\['subset'\] must be a number, got str '2'")),
    ({"dataset": {"root": ROOT, "subset": [2]}}, (TypeError, rf"^{SECTION}\['subset'\] must be a number, got list$")),
    ({"root": ROOT, "subset": None}, (TypeError, r"^config\['subset'\] must be a number, got NoneType$")),
    # Values with a meaning are taken as before.
    ({"dataset": {"root": "PATH"}}, 7),
    ({"dataset": {"root": ROOT, "subset_size": np.float64(0.5)}}, 3),
    ({"dataset": {"root": ROOT, "subset_size": np.int64(2)}}, 2),
    ({"dataset": {"root": ROOT, "subset_size": torch.tensor(0.5)}}, 3),
    ({"dataset": {"root": ROOT, "subset_size": 2, "subset": "unread"}}, 2),
    ({"root": ROOT, "subset": 2.0}, 2),
    # Above 1 it counts files, truncated; a huge finite count is every file.
    ({"dataset": {"root": ROOT, "subset_size": 1e300}}, 7),
    ({"dataset": {"root": ROOT, "subset_size": 10**30}}, 7),
    # A bool is no number (YAML reads yes, on and true as True), and no subset
    # is infinite or NaN: each refused by name.
    ({"dataset": {"root": ROOT, "subset_size": yaml.safe_load("yes")}},
     (TypeError, rf"^{SECTION}\['subset_size'\] must be a number, got bool$")),
    ({"dataset": {"root": ROOT, "subset_size": np.bool_(True)}},
     (TypeError, rf"^{SECTION}\['subset_size'\] must be a number, got numpy.bool$")),
    ({"root": ROOT, "subset": yaml.safe_load("on")}, (TypeError, r"^config\['subset'\] must be a number, got bool$")),
    ({"dataset": {"root": ROOT, "subset_size": float("nan")}},
     (ValueError, rf"^{SECTION}\['subset_size'\] must be a finite number, got nan$")),
    ({"dataset": {"root": ROOT, "subset_size": yaml.safe_load(".inf")}},
     (ValueError, rf"^{SECTION}\['subset_size'\] must be a finite number, got inf$")),
    ({"dataset": {"root": ROOT, "subset_size": np.float32("inf")}},
     (ValueError, rf"^{SECTION}\['subset_size'\] must be a finite number, got inf$")),
    ({"dataset": {"root": ROOT, "subset_size": torch.tensor([float("inf")])}},
     (ValueError, rf"^{SECTION}\['subset_size'\] must be a finite number, got tensor\(\[inf\]\)$")),
    ({"root": ROOT, "subset": float("inf")}, (ValueError, r"^config\['subset'\] must be a finite number, got inf$")),
    ({"dataset": {"root": ROOT, "subset_size": float("-inf")}},
     (ValueError, rf"^{SECTION}\['subset_size'\] must be a finite number, got -inf$")),
    # Sections as a configuration library holds them.
    (HeldDict(dataset=HeldDict(root=ROOT, subset_size=2)), 2),
    (HeldDict(root=ROOT, subset=0.5), 3),
    (HeldDict(dataset=HeldDict(root=ROOT, subset_size=HeldList([2]))),
     (TypeError, rf"^{SECTION}\['subset_size'\] must be a number, got configlib.HeldList$")),
], ids=lambda v: None if isinstance(v, (dict, tuple, int, Mapping)) else str(v))
def test_settings_are_checked_before_the_corpus_is_read(tmp_path, capsys, config, outcome):
    names = [f"{i:02d}.npy" for i in range(7)]
    write_corpus(tmp_path, "train", {n: [str(i)] for i, n in enumerate(names)})

    def fill(v):
        if v is ROOT:
            return str(tmp_path)
        if isinstance(v, str) and v == "PATH":
            return tmp_path  # a pathlib.Path
        if isinstance(v, dict):
            return {k: fill(x) for k, x in v.items()}
        if isinstance(v, HeldDict):
            return HeldDict({k: fill(x) for k, x in v.items()})
        if isinstance(v, list):
            return [fill(x) for x in v]
        return v

    config = fill(config)
    if isinstance(outcome, tuple):
        with pytest.raises(outcome[0], match=outcome[1]):
            LMDataset("train", config, CharTokenizer())
        assert capsys.readouterr().out == ""
    else:
        assert len(LMDataset("train", config, CharTokenizer())) == outcome


@pytest.fixture(scope="module")
def corpus_of_300(tmp_path_factory):
    root = tmp_path_factory.mktemp("corpus300")
    write_corpus(root, "train", {f"{i:03d}.npy": ["ab"] for i in range(300)})
    return root


# A subset is computed on the number the setting holds, never in the type that
# carried it: 300 files times np.int8(1) overflows int8 (an int8 tensor wraps
# to 44 files), a float16 0.03 rounds 8.9996 up to 9 files and a bfloat16
# 0.0233 rounds 6.99 up to 7. Each takes the files the plain number takes.
@pytest.mark.parametrize("carrier", [pytest.param(carrier, id=name) for dtype, value in
                                     [("int8", 1), ("uint8", 1), ("float16", 0.03), ("bfloat16", 0.0233)]
                                     for name, carrier in carriers(value, dtype)])
def test_a_subset_is_computed_on_the_number_the_setting_holds(corpus_of_300, capsys, carrier):
    plain = held_number(carrier)
    expected = load(corpus_of_300, subset_size=plain).text_files
    assert len(expected) == int(300 * plain)
    assert load(corpus_of_300, subset_size=carrier).text_files == expected


class _Payload:
    marker = None

    def __reduce__(self):
        return (open, (self.marker, "w"))


def _object_array(path, tmp_path):
    _Payload.marker = str(tmp_path / "executed")
    arr = np.empty(1, dtype=object)
    arr[0] = _Payload()
    np.save(path, arr, allow_pickle=True)


def _truncated(path, tmp_path):
    np.save(path, np.array(["a fairly long transcript", "and more"]))
    data = path.read_bytes()
    path.write_bytes(data[:-20])


def _not_npy(path, tmp_path):
    path.write_bytes(b"just some text, not an array")


def _empty(path, tmp_path):
    path.write_bytes(b"")


@pytest.mark.parametrize("make, error", [(_object_array, ValueError), (_truncated, ValueError),
                                         (_not_npy, ValueError), (_empty, EOFError)])
def test_unreadable_file_raises_the_readers_error_naming_the_file(tmp_path, make, error):
    folder = tmp_path / "train"
    folder.mkdir()
    make(folder / "a.npy", tmp_path)
    with pytest.raises(error, match="^Corpus file " + re.escape(str(folder / "a.npy")) + " cannot be read: ") as info:
        load(tmp_path)
    assert type(info.value.__cause__) is error  # NumPy's own error, kept as the cause
    assert not (tmp_path / "executed").exists()  # stored code never runs


def _dangling_link(path, monkeypatch):
    os.symlink(path.parent / "gone", path)


def _link_loop(path, monkeypatch):
    os.symlink(path.name, path)


def _unreadable(path, monkeypatch):
    np.save(path, np.array(["abc"]))
    path.chmod(0)


def _failing_read(path, monkeypatch):
    # A read error names no file: the corpus file becomes its filename.
    path.write_bytes(b"not an array, so the NumPy reader is used")

    def load(*args, **kwargs):
        raise OSError(errno.EIO, os.strerror(errno.EIO))

    monkeypatch.setattr(np, "load", load)


@pytest.mark.parametrize("make, error, code", [
    (_dangling_link, FileNotFoundError, errno.ENOENT),
    (_link_loop, OSError, errno.ELOOP),
    pytest.param(_unreadable, PermissionError, errno.EACCES,
                 marks=pytest.mark.skipif(os.geteuid() == 0, reason="root reads every file")),
    (_failing_read, OSError, errno.EIO),
])
def test_system_error_keeps_errno_and_filename(tmp_path, monkeypatch, make, error, code):
    folder = write_corpus(tmp_path, "train", {"b.npy": ["b"]})
    make(folder / "a.npy", monkeypatch)
    with pytest.raises(OSError) as info:
        load(tmp_path)
    e = info.value
    assert type(e) is error
    assert (e.errno, e.strerror, e.filename) == (code, os.strerror(code), str(folder / "a.npy"))
    assert str(e).count(str(folder / "a.npy")) == 1


def test_array_of_rows_is_not_a_transcript(tmp_path):
    write_corpus(tmp_path, "train", {"a.npy": [["a", "b"], ["c", "d"]]})
    with pytest.raises(TypeError):
        load(tmp_path)


@pytest.mark.parametrize("result", [(5, 6), np.array([5, 6])], ids=["tuple", "ndarray"])
def test_encode_must_return_a_list(tmp_path, result):
    write_corpus(tmp_path, "train", {"a.npy": ["ab"]})
    tok = CharTokenizer()
    tok.encode = lambda text: result
    with pytest.raises(TypeError, match="can only concatenate list"):
        load(tmp_path, tokenizer=tok)


# ---------------------------------------------------------------------------
# Items and batches
# ---------------------------------------------------------------------------


@pytest.fixture(params=[int, np.int64], ids=["int", "numpy-int"])
def small(tmp_path, request):
    write_corpus(tmp_path, "train", {"a.npy": ["A"], "b.npy": ["B"]})
    as_id = request.param
    table = {"A": [as_id(5), as_id(6), as_id(7)], "B": [as_id(9)]}
    return load(tmp_path, tokenizer=TableTokenizer(table))


def test_item(small):
    shifted, golden = small[0]
    assert shifted.dtype == golden.dtype == torch.int64
    assert shifted.tolist() == [1, 5, 6, 7] and golden.tolist() == [5, 6, 7, 2]
    assert small[-1][0].tolist() == [1, 9]
    assert small.text_max_len == 4

    shifted[0] = 42  # a fresh tensor each access
    assert small[0][0].tolist() == [1, 5, 6, 7]
    with pytest.raises(IndexError):
        small[2]


def test_collate_pads_with_pad_token(tmp_path):
    write_corpus(tmp_path, "train", {"a.npy": ["A"], "b.npy": ["B"]})
    ds = load(tmp_path, tokenizer=TableTokenizer({"A": [5, 6, 7], "B": [9]}, pad_id=0))
    shifted, golden, lengths = ds.collate_fn([ds[0], ds[1]])
    assert shifted.tolist() == [[1, 5, 6, 7], [1, 9, 0, 0]]
    assert golden.tolist() == [[5, 6, 7, 2], [9, 2, 0, 0]]
    assert lengths.tolist() == [4, 2] and lengths.dtype == torch.int64

    ds = load(tmp_path, tokenizer=TableTokenizer({"A": [5, 6, 7], "B": [9]}, pad_id=99))
    shifted, golden, lengths = ds.collate_fn([ds[1], ds[0]])
    assert shifted.tolist() == [[1, 9, 99, 99], [1, 5, 6, 7]]
    assert golden.tolist() == [[9, 2, 99, 99], [5, 6, 7, 2]]
    assert lengths.tolist() == [2, 4]


def test_collate_other_tensors_and_empty_batch(small):
    items = [(torch.tensor([1.5, 2.5]), torch.tensor([2.5, 3.5])), (torch.tensor([4.0]), torch.tensor([5.0]))]
    shifted, golden, lengths = small.collate_fn(items)
    assert shifted.tolist() == [[1.5, 2.5], [4.0, 0.0]] and shifted.dtype == torch.float32
    assert lengths.tolist() == [2, 1]
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 0\)$"):
        small.collate_fn([])
    with pytest.raises(TypeError, match="expected Tensor as element 1 in argument 0, but got list"):
        small.collate_fn([small[0], ([1, 2], [2, 3])])


# ---------------------------------------------------------------------------
# Prompt sampling
# ---------------------------------------------------------------------------


@pytest.fixture
def prompts_ds(tmp_path):
    # shifted lengths 4, 5, 9, 2
    texts = {"a.npy": ["abc"], "b.npy": ["defg"], "c.npy": ["hijklmnq"], "d.npy": ["r"]}
    write_corpus(tmp_path, "valid", texts)
    return load(tmp_path, partition="valid")


def test_sample_prompts_draws_only_longer_transcripts(prompts_ds):
    prompts, fulls = prompts_ds.sample_prompts(num_samples=3, prompt_length=4, seed=7)

    random.seed(7)
    order = random.sample([1, 2], 2)
    expected = [prompts_ds.transcripts_shifted[i] for i in order]
    assert prompts.shape == (2, 4) and prompts.dtype == torch.int64
    assert [f.tolist() for f in fulls] == expected
    assert prompts.tolist() == [e[:4] for e in expected]
    assert (prompts[:, 0] == prompts_ds.sos_token).all()

    again, _ = prompts_ds.sample_prompts(num_samples=3, prompt_length=4, seed=7)
    assert torch.equal(again, prompts)


def test_sample_prompts_leaves_the_generator_after_its_draw(prompts_ds):
    prompts_ds.sample_prompts(2, 1, seed=123)
    after = random.random()
    random.seed(123)
    random.sample([0, 1, 2], 2)
    assert after == random.random()


@pytest.mark.parametrize(
    "num_samples, prompt_length, n",
    [(10, 0, 4), (10, 1, 4), (2, 1, 2), (10, 8, 1), (10, 9, 0), (0, 2, 0),
     # Counts written as floats without a fraction count as the equal int.
     (2.0, 1, 2), (np.float64(10), 8.0, 1), (torch.tensor(2.0), np.int64(1), 2)],
)
def test_sample_prompts_sizes(prompts_ds, num_samples, prompt_length, n):
    prompts, fulls = prompts_ds.sample_prompts(num_samples, prompt_length)
    assert prompts.shape == (n, int(prompt_length)) and prompts.dtype == torch.int64
    assert len(fulls) == n
    assert len({tuple(f.tolist()) for f in fulls}) == n  # without replacement


# Refused by name before `random` is re-seeded: the generator stays as it was.
@pytest.mark.parametrize("num_samples, prompt_length, seed, error, message", [
    (-1, 2, 7, ValueError, "^num_samples must be at least 0, got -1$"),
    (2, -1, 7, ValueError, "^prompt_length must be non-negative$"),
    # Below 64 bits too, a count is refused by its own range first.
    (-10**19, 2, 7, ValueError, "^num_samples must be at least 0, got -10000000000000000000$"),
    (2, -1e19, 7, ValueError, "^prompt_length must be non-negative$"),
    # A bool is no count, nor is a float with a fraction or an infinite one.
    (True, 2, 7, TypeError, "^num_samples must be an integer, got bool$"),
    (2, np.bool_(True), 7, TypeError, "^prompt_length must be an integer, got numpy.bool$"),
    (2.5, 2, 7, TypeError, "^num_samples must be an integer, got float$"),
    (2, float("inf"), 7, TypeError, "^prompt_length must be an integer, got float$"),
    # Text that reads as a number would seed another draw than the number.
    (2, 2, b"7", ValueError, r"^seed must not be text that reads as a number, got bytes b'7', which seeds other "
                             r"prompts than the number does \(write 7 without quotes\)$"),
    (2, 2, True, TypeError, "^seed must be None, an integer, a float, a str, bytes or a bytearray, got bool$"),
    # A complex seed of NumPy's would seed what its real part seeds.
    (2, 4, np.complex64(7 + 3j), TypeError,
     "^seed must be None, an integer, a float, a str, bytes or a bytearray, got numpy.complex64$"),
    (2, 4, np.clongdouble(7), TypeError,
     "^seed must be None, an integer, a float, a str, bytes or a bytearray, got numpy.clongdouble$"),
    (2, 2, np.float32("nan"), ValueError, "^seed must be a finite number, got nan$"),
])
def test_sample_prompts_bad_arguments(prompts_ds, num_samples, prompt_length, seed, error, message):
    random.seed("another draw")  # not what seeding with `seed` gives
    state = random.getstate()
    with pytest.raises(error, match=message):
        prompts_ds.sample_prompts(num_samples, prompt_length, seed)
    assert random.getstate() == state


# A seed is the number it holds: a NumPy or tensor integer, and a whole float of
# any kind, seed what the int seeds (random.seed refuses the first and hashes
# the second, so -7.0 would not); a fraction of any kind is the float it holds.
@pytest.mark.parametrize("seed, same_as", [
    (np.int64(7), 7), (np.uint8(7), 7), (torch.tensor(7), 7), (np.float64(7.0), 7), (np.float32(7), 7),
    (np.float16(7), 7), (torch.tensor(7.0), 7), (-7.0, -7), (1e20, 10**20),
    (np.float32(2.5), 2.5), (torch.tensor(2.5), 2.5),
], ids=repr)
def test_sample_prompts_seed_is_the_number_it_holds(prompts_ds, seed, same_as):
    prompts, _ = prompts_ds.sample_prompts(2, 1, seed=seed)
    state = random.getstate()
    expected, _ = prompts_ds.sample_prompts(2, 1, seed=same_as)
    assert random.getstate() == state and torch.equal(prompts, expected)


def test_ctrl_c_while_a_seed_is_read_reaches_the_caller(prompts_ds):
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        prompts_ds.sample_prompts(2, 1, seed=Interrupting())


def test_sample_prompts_on_empty_dataset(tmp_path):
    (tmp_path / "valid").mkdir()
    prompts, fulls = load(tmp_path, partition="valid").sample_prompts(5, 3)
    assert prompts.shape == (0, 3) and fulls == []


# ---------------------------------------------------------------------------
# Data loaders and worker processes
# ---------------------------------------------------------------------------


@pytest.fixture
def corpus(tmp_path):
    rng = np.random.default_rng(0)
    letters = list("abcdefghij klmnop")
    files = {f"{i:03d}.npy": ["".join(rng.choice(letters, rng.integers(1, 40)))] for i in range(23)}
    write_corpus(tmp_path, "train", files)
    return tmp_path


def _batches(ds, **kw):
    loader = DataLoader(ds, batch_size=4, shuffle=False, collate_fn=ds.collate_fn, **kw)
    return [tuple(t.tolist() for t in batch) for batch in loader]


def test_loader_with_workers_matches_in_process(corpus):
    ds = load(corpus, tokenizer=VellTokenizer())
    assert isinstance(ds, Dataset)
    expected = _batches(ds, num_workers=0)
    assert len(expected) == 6
    assert _batches(ds, num_workers=2) == expected


def test_pickling_for_spawned_workers(corpus):
    ds = load(corpus, tokenizer=VellTokenizer())
    assert (LMDataset.__module__, LMDataset.__qualname__) == ("corvane.data.textcorpus", "LMDataset")
    copy = pickle.loads(pickle.dumps(ds))
    assert type(copy) is LMDataset
    assert copy.transcripts_shifted == ds.transcripts_shifted and len(copy) == len(ds)
    collate = pickle.loads(pickle.dumps(ds.collate_fn))
    assert torch.equal(collate([ds[0], ds[1]])[0], ds.collate_fn([ds[0], ds[1]])[0])

    spawned = _batches(ds, num_workers=2, multiprocessing_context="spawn")
    assert spawned == _batches(ds, num_workers=0)
