import pickle

import pytest
import torch

from corvane.data.tokenizer import VellTokenizer


@pytest.fixture
def tok():
    return VellTokenizer()


def test_default_vocabulary(tok):
    assert (tok.pad_id, tok.sos_id, tok.eos_id, tok.unk_id) == (0, 1, 2, 3)
    # Four special ids, then printable ASCII from space to tilde.
    assert tok.num_classes == 4 + 95
    assert tok.encode(" ~") == [4, 98]


@pytest.mark.parametrize("text", ["", "Hello, world!", "a  b\t", "~`{}|"])
def test_encode_decode_round_trip(tok, text):
    ids = tok.encode(text)
    assert all(isinstance(i, int) for i in ids)
    assert tok.sos_id not in ids and tok.eos_id not in ids
    expected = text.replace("\t", "")  # outside the set: unknown, and unknown is special
    assert tok.decode(ids) == expected


def test_unknown_characters_encode_to_unk(tok):
    assert tok.encode("é\n") == [tok.unk_id, tok.unk_id]


def test_special_tokens_skipped_by_default_and_named_otherwise(tok):
    ids = [tok.sos_id] + tok.encode("hi") + [tok.eos_id, tok.pad_id, tok.unk_id]
    assert tok.decode(ids) == "hi"
    assert tok.decode(ids, skip_special_tokens=True) == "hi"
    assert tok.decode(ids, skip_special_tokens=False) == "<sos>hi<eos><pad><unk>"


def test_decode_accepts_tensor_ids(tok):
    ids = torch.tensor([tok.sos_id] + tok.encode("ok"))
    assert tok.decode(ids.tolist()) == "ok"
    assert tok.decode(ids) == "ok"


@pytest.mark.parametrize("ids, error, message", [
    ([99], ValueError, r"^token id 99 is out of range \[0, 99\)$"),
    ([-1], ValueError, r"^token id -1 is out of range \[0, 99\)$"),
    ([4.0], TypeError, "^'float' object cannot be interpreted as an integer$"),
])
def test_decode_refuses_bad_ids(tok, ids, error, message):
    with pytest.raises(error, match=message):
        tok.decode(ids)


def test_encode_refuses_non_text(tok):
    with pytest.raises(TypeError, match="^text must be a string, got list$"):
        tok.encode([1, 2])


def test_custom_character_set():
    tok = VellTokenizer("abc")
    assert tok.num_classes == 7
    assert tok.encode("cab") == [6, 4, 5]
    assert tok.decode([1, 6, 4, 5, 2]) == "cab"


@pytest.mark.parametrize("chars, message", [
    ("aa", "^characters must not repeat$"),
    (["ab"], "^characters must be single-character strings, got 'ab'$"),
    ([1], "^characters must be single-character strings, got 1$"),
])
def test_bad_character_sets_are_refused(chars, message):
    with pytest.raises(ValueError, match=message):
        VellTokenizer(chars)


def test_pickles(tok):
    copy = pickle.loads(pickle.dumps(tok))
    assert copy.num_classes == tok.num_classes
    assert copy.encode("xyz") == tok.encode("xyz")
