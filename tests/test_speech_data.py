"""The speech example's data: SpeechDataset, log-mel features, synthesis and cache."""
import math
import pickle
import wave

import pytest
import torch
from torch.utils.data import DataLoader

from corvane.data.tokenizer import VellTokenizer
from examples import speech_data as sd
from examples.speech_data import SpeechDataset

TEXTS = ["one", "two three", "", "nine"]
LENGTHS = [5, 3, 7, 2]
F = 4


class WordTokenizer:
    """Token = word, so characters per token differ from 1."""
    pad_id, sos_id, eos_id = 0, 1, 2

    def encode(self, text):
        return [3 + len(w) for w in text.split()]


@pytest.fixture
def tok():
    return VellTokenizer(chars=sd.TRANSCRIPT_CHARS)


def make_feats(lengths=LENGTHS, f=F):
    g = torch.Generator().manual_seed(0)
    return [torch.randn(n, f, generator=g) + 1.0 for n in lengths]


# --------------------------------------------------------------------------- dataset


def test_items_are_features_with_shifted_and_golden_targets(tok):
    feats = make_feats()
    ds = SpeechDataset(feats, TEXTS, tok, "train")
    assert len(ds) == len(TEXTS) and ds.partition == "train"
    for i, text in enumerate(TEXTS):
        feat, shifted, golden = ds[i]
        ids = tok.encode(text)
        assert torch.equal(feat, feats[i])
        assert shifted.dtype == golden.dtype == torch.int64
        assert shifted.tolist() == [tok.sos_id] + ids
        assert golden.tolist() == ids + [tok.eos_id]
    assert ds[-1][1].tolist() == ds[len(ds) - 1][1].tolist()
    with pytest.raises(IndexError):
        ds[len(ds)]


def test_lengths_and_chars_per_token(tok):
    ds = SpeechDataset(make_feats(), TEXTS, tok, "val")
    assert ds.feat_max_len == max(LENGTHS)
    assert ds.text_max_len == max(len(t) for t in TEXTS) + 1
    assert ds.get_avg_chars_per_token() == 1.0


@pytest.mark.parametrize("texts, expected", [
    (["one two", "three"], (7 + 5) / 3),              # spaces count as characters
    (["seven eight nine", "zero"], (16 + 4) / 4),
    (["", ""], 1.0),                                  # no tokens at all
])
def test_avg_chars_per_token_is_total_chars_over_total_tokens(texts, expected):
    ds = SpeechDataset(make_feats([3] * len(texts)), texts, WordTokenizer(), "train")
    assert ds.get_avg_chars_per_token() == pytest.approx(expected)
    assert ds.text_max_len == max(len(t.split()) for t in texts) + 1


def test_collate_pads_features_with_zeros_and_targets_with_pad_id(tok):
    feats = make_feats()
    ds = SpeechDataset(feats, TEXTS, tok, "train")
    x, shifted, golden, feat_lengths, text_lengths = ds.collate_fn([ds[i] for i in range(len(ds))])
    B, T, L = len(TEXTS), max(LENGTHS), max(len(t) for t in TEXTS) + 1
    assert x.shape == (B, T, F) and x.dtype == torch.float32
    assert shifted.shape == golden.shape == (B, L)
    assert feat_lengths.tolist() == LENGTHS and feat_lengths.dtype == torch.int64
    assert text_lengths.tolist() == [len(t) + 1 for t in TEXTS]
    assert text_lengths.dtype == torch.int64
    for i in range(B):
        n, m = LENGTHS[i], text_lengths[i]
        assert torch.equal(x[i, :n], feats[i]) and (x[i, n:] == 0).all()
        assert shifted[i, :m].tolist() == ds[i][1].tolist()
        assert golden[i, :m].tolist() == ds[i][2].tolist()
        assert (shifted[i, m:] == tok.pad_id).all() and (golden[i, m:] == tok.pad_id).all()


def test_split_without_targets(tok):
    ds = SpeechDataset(make_feats(), None, tok, "test")
    assert ds.text_max_len == 0 and ds.get_avg_chars_per_token() == 1.0
    assert ds.feat_max_len == max(LENGTHS)
    feat, shifted, golden = ds[1]
    assert feat.shape == (LENGTHS[1], F) and shifted is None and golden is None
    x, s, g, fl, tl = ds.collate_fn([ds[0], ds[2]])
    assert x.shape == (2, 7, F) and fl.tolist() == [5, 7]
    assert s is None and g is None and tl is None


def test_float64_features_are_stored_as_float32(tok):
    ds = SpeechDataset([torch.ones(2, 3, dtype=torch.float64)], ["one"], tok, "train")
    assert ds[0][0].dtype == torch.float32


@pytest.mark.parametrize("feats, texts, partition, exc, match", [
    (torch.zeros(2, 3, 4), None, "train", TypeError, "feats must be a list"),
    ([torch.zeros(3)], None, "train", TypeError, r"feats\[0\] must be a 2-D float"),
    ([torch.zeros(3, 2, dtype=torch.int64)], None, "train", TypeError, r"feats\[0\].*int64"),
    ([torch.zeros(3, 2), "x"], None, "train", TypeError, r"feats\[1\].*got str"),
    ([torch.zeros(0, 2)], None, "train", ValueError, r"feats\[0\] must have at least one frame"),
    ([torch.zeros(3, 2), torch.zeros(3, 5)], None, "train", ValueError,
     r"feats\[1\] has 5 features per frame, expected 2"),
    ([torch.zeros(3, 2)], ["one", "two"], "train", ValueError, "got 2 transcripts for 1 feats"),
    ([torch.zeros(3, 2)], "one", "train", TypeError, "transcripts must be a list of str or None"),
    ([torch.zeros(3, 2)], [3], "train", TypeError, r"transcripts\[0\] must be a str"),
    ([torch.zeros(3, 2)], None, 0, TypeError, "partition must be a str"),
])
def test_bad_construction_arguments(tok, feats, texts, partition, exc, match):
    with pytest.raises(exc, match=match):
        SpeechDataset(feats, texts, tok, partition)


def test_tokenizer_without_encode_is_refused():
    with pytest.raises(TypeError, match="tokenizer must have 'encode'"):
        SpeechDataset([torch.zeros(3, 2)], ["one"], object(), "train")


@pytest.mark.parametrize("batch, match", [
    ([], "empty batch"),
    (None, "mixing items with and without targets"),
])
def test_bad_collate_batches(tok, batch, match):
    ds = SpeechDataset(make_feats(), TEXTS, tok, "train")
    if batch is None:
        batch = [ds[0], (ds[1][0], None, None)]
    with pytest.raises(ValueError, match=match):
        ds.collate_fn(batch)


def test_dataset_and_collate_pickle_for_loader_workers(tok):
    ds = SpeechDataset(make_feats(), TEXTS, tok, "train")
    copy = pickle.loads(pickle.dumps(ds))
    assert copy.text_max_len == ds.text_max_len and copy.partition == "train"
    collate = pickle.loads(pickle.dumps(ds.collate_fn))
    items = [ds[i] for i in range(len(ds))]
    for a, b in zip(collate(items), ds.collate_fn(items)):
        assert torch.equal(a, b)
    # Spawned workers receive the dataset and its collate function by pickling.
    loader = DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn, num_workers=1,
                        multiprocessing_context="spawn")
    in_process = DataLoader(ds, batch_size=2, collate_fn=ds.collate_fn)
    for got, want in zip(loader, in_process):
        for a, b in zip(got, want):
            assert torch.equal(a, b)


# --------------------------------------------------------------------------- features


def write_wav(path, samples, rate, width=2, channels=1):
    scale = {1: 127, 2: 32767, 4: 2 ** 31 - 1}[width]
    ints = torch.round(samples.clamp(-1, 1) * scale).to(torch.int64)
    if channels > 1:
        ints = ints[:, None].repeat(1, channels).reshape(-1)
    if width == 1:
        data = bytes((ints + 128).to(torch.uint8).tolist())
    else:
        data = b"".join(int(v).to_bytes(width, "little", signed=True) for v in ints.tolist())
    with wave.open(str(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(width)
        w.setframerate(rate)
        w.writeframes(data)


def tone(freq, rate, seconds):
    t = torch.arange(int(rate * seconds), dtype=torch.float64) / rate
    return (0.5 * torch.sin(2 * math.pi * freq * t)).to(torch.float32)


@pytest.mark.parametrize("rate, freq", [
    (16000, 440.0), (16000, 1000.0), (22050, 3000.0), (8000, 2500.0), (22050, 200.0),
])
def test_log_mel_of_a_tone(tmp_path, rate, freq):
    seconds = 1.5
    path = tmp_path / "tone.wav"
    write_wav(path, tone(freq, rate, seconds), rate)
    samples, got_rate = sd.read_wav(path)
    assert got_rate == rate
    feats = sd.log_mel(samples, rate, n_mels=80)
    hop = round(rate * 0.010)
    assert feats.shape == (1 + samples.numel() // hop, 80)
    assert feats.dtype == torch.float32 and torch.isfinite(feats).all()
    assert abs(feats.size(0) / seconds - 100.0) <= 1.0          # frames per second
    # The loudest band is the one whose centre is nearest the tone.
    centres = sd.mel_frequencies(80, 20.0, rate / 2)
    peak = int(feats[5:-5].mean(dim=0).argmax())
    nearest = int((centres - freq).abs().argmin())
    assert abs(peak - nearest) <= 1, (peak, nearest, float(centres[peak]))
    # ... and stands well above the bands far from it.
    far = (centres - freq).abs() > freq * 0.5
    assert feats[5:-5, peak].mean() > feats[5:-5][:, far].mean(dim=0).max() + 5.0


@pytest.mark.parametrize("n_samples", [0, 1, 50, 400])
def test_log_mel_of_silence_and_short_input(n_samples):
    x = torch.zeros(n_samples)
    if n_samples == 0:
        with pytest.raises(ValueError, match="at least one sample"):
            sd.log_mel(x, 16000)
        return
    feats = sd.log_mel(x, 16000)
    assert feats.shape == (1 + n_samples // 160, 80) and torch.isfinite(feats).all()


@pytest.mark.parametrize("width, channels", [(1, 1), (2, 1), (2, 2), (4, 1)])
def test_read_wav_sample_formats(tmp_path, width, channels):
    x = tone(300.0, 8000, 0.05)
    write_wav(tmp_path / "a.wav", x, 8000, width, channels)
    got, rate = sd.read_wav(tmp_path / "a.wav")
    assert rate == 8000 and got.shape == x.shape and got.dtype == torch.float32
    assert (got - x).abs().max() < 2.0 / (2 ** (8 * width - 1)) + 1e-6


@pytest.mark.parametrize("lead, loud, trail, expected", [
    (1000, 500, 3000, (1000 - 80, 1000 + 500 + 80)),   # 80 samples = 50 ms kept each side
    (0, 500, 0, (0, 500)),                              # nothing to cut
    (30, 500, 10, (0, 540)),                            # less silence than the margin
    (200, 0, 0, (0, 200)),                              # all silence: unchanged
])
def test_trim_silence_keeps_the_loud_part_and_a_margin(lead, loud, trail, expected):
    x = torch.cat([torch.zeros(lead), torch.full((loud,), 0.5), torch.zeros(trail)])
    x[lead + 1:lead + loud - 1:7] = 0.0   # quiet samples inside the loud part stay
    got = sd.trim_silence(x, 1600, keep_ms=50.0)
    start, end = expected
    assert torch.equal(got, x[start:end])


def test_mel_filterbank_rejects_bad_band_edges():
    with pytest.raises(ValueError, match="f_min < f_max <= sample_rate / 2"):
        sd.mel_filterbank(80, 512, 16000, f_min=100.0, f_max=9000.0)


# --------------------------------------------------------------------------- utterances, splits, cache


def test_utterances_are_seeded_and_use_the_transcript_characters(tok):
    a, b = sd.make_utterances(50, seed=3), sd.make_utterances(50, seed=3)
    assert a == b and a != sd.make_utterances(50, seed=4)
    for u in a:
        words = u["text"].split()
        assert 2 <= len(words) <= 5 and set(words) <= set(sd.DIGIT_WORDS)
        assert tok.unk_id not in tok.encode(u["text"])
    assert len({u["voice"] for u in a}) > 5


@pytest.mark.parametrize("text, voice", [
    ("-w /tmp/x one", "en-us+m1"),
    ("one; rm", "en-us+m1"),
    ("one", "en-us --stdout"),
])
def test_synthesis_refuses_unexpected_text_or_voice(text, voice, monkeypatch):
    monkeypatch.setattr(sd.subprocess, "run", lambda *a, **k: pytest.fail("ran espeak-ng"))
    with pytest.raises(ValueError, match="refusing to synthesise"):
        sd._synth_one("espeak-ng", {"text": text, "voice": voice, "speed": 150, "pitch": 50},
                      "/tmp/unused.wav")


def test_splits_partition_utterances_and_use_training_statistics():
    idx = sd.split_indices(100, (0.8, 0.1, 0.1), seed=1)
    assert [len(idx[k]) for k in ("train", "val", "test")] == [80, 10, 10]
    assert sorted(idx["train"] + idx["val"] + idx["test"]) == list(range(100))
    assert idx == sd.split_indices(100, (0.8, 0.1, 0.1), seed=1)

    g = torch.Generator().manual_seed(0)
    feats = [torch.randn(int(n), 3, generator=g) * 4 + 7 for n in torch.randint(5, 20, (100,))]
    feats[idx["val"][0]] = feats[idx["val"][0]] + 100.0      # val must not shift the statistics
    splits, stats = sd.build_splits(feats, [str(i) for i in range(100)], seed=1)
    train = torch.cat(splits["train"]["feats"])
    assert train.mean(0).abs().max() < 1e-4 and (train.std(0) - 1).abs().max() < 1e-4
    assert splits["val"]["texts"] == [str(i) for i in idx["val"]]
    assert splits["val"]["feats"][0].mean() > 20


def test_cache_is_written_once_and_reused(tmp_path, monkeypatch):
    calls = []

    def fake_synthesise(utts, espeak=None, workers=4, n_mels=80, progress=True):
        calls.append(len(utts))
        return [torch.full((3 + i % 4, n_mels), float(i)) for i in range(len(utts))]

    monkeypatch.setattr(sd, "ensure_espeak", lambda install=True: "espeak-ng")
    monkeypatch.setattr(sd, "synthesise", fake_synthesise)
    first = sd.load_or_build(tmp_path, num_utterances=20, n_mels=8)
    assert calls == [20] and len(list(tmp_path.glob("*.pt"))) == 1
    cache = next(tmp_path.glob("*.pt"))
    again = sd.load_or_build(tmp_path, num_utterances=20, n_mels=8)
    assert calls == [20]
    assert again["test"]["texts"] == first["test"]["texts"]
    assert all(torch.equal(a, b) for a, b in zip(again["train"]["feats"], first["train"]["feats"]))
    sd.load_or_build(tmp_path, num_utterances=30, n_mels=8)        # other settings, new cache
    assert calls == [20, 30] and len(list(tmp_path.glob("*.pt"))) == 2
    # A damaged cache is rebuilt, not fatal.
    cache.write_bytes(b"not a torch file")
    rebuilt = sd.load_or_build(tmp_path, num_utterances=20, n_mels=8)
    assert calls == [20, 30, 20] and rebuilt["test"]["texts"] == first["test"]["texts"]
    assert sd.load_or_build(tmp_path, num_utterances=20, n_mels=8)["val"]["texts"] == \
        first["val"]["texts"] and calls == [20, 30, 20]


needs_espeak = pytest.mark.skipif(sd.espeak_path() is None, reason="espeak-ng not installed")


@needs_espeak
def test_synthesised_speech_slower_rate_gives_more_frames():
    utt = {"text": "three one four", "voice": "en-us+m1", "pitch": 50}
    slow, fast = sd.synthesise([dict(utt, speed=120), dict(utt, speed=220)], workers=2,
                               progress=False)
    for f in (slow, fast):
        assert f.shape[1] == 80 and torch.isfinite(f).all()
        assert 30 <= f.shape[0] <= 500                        # 0.3 s to 5 s of audio
    assert slow.shape[0] > fast.shape[0] * 1.3


@pytest.mark.parametrize("euid, tools, expected_prefix, error", [
    (0, {"apt-get": "/usr/bin/apt-get"}, [], None),
    (1000, {"apt-get": "/usr/bin/apt-get", "sudo": "/usr/bin/sudo"}, ["/usr/bin/sudo"], None),
    (1000, {"apt-get": "/usr/bin/apt-get"}, None, "as root"),
    (0, {}, None, "apt-get is not available"),
])
def test_missing_espeak_is_installed_with_apt_get(monkeypatch, capsys, euid, tools,
                                                  expected_prefix, error):
    installed = []
    calls = []

    def which(name):
        if name == "espeak-ng":
            return "/usr/bin/espeak-ng" if installed else None
        return tools.get(name)

    def run(args, **kwargs):
        assert isinstance(args, list) and not kwargs.get("shell")
        calls.append(args)
        if args[-1] == "espeak-ng":
            installed.append(True)

    monkeypatch.setattr(sd.shutil, "which", which)
    monkeypatch.setattr(sd.subprocess, "run", run)
    monkeypatch.setattr(sd.os, "geteuid", lambda: euid)
    if error:
        with pytest.raises(RuntimeError, match=error):
            sd.ensure_espeak()
        assert calls == []
        return
    assert sd.ensure_espeak() == "/usr/bin/espeak-ng"
    apt = "/usr/bin/apt-get"
    assert calls == [expected_prefix + [apt, "update"],
                     expected_prefix + [apt, "install", "-y", "espeak-ng"]]
    assert "installing the Debian package espeak-ng" in capsys.readouterr().out


def test_missing_espeak_without_install_is_an_error(monkeypatch):
    monkeypatch.setattr(sd.shutil, "which", lambda name: None)
    with pytest.raises(RuntimeError, match="espeak-ng is not installed"):
        sd.ensure_espeak(install=False)
