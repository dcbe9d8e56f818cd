"""Data for the speech example: spoken digit strings made on this machine.

The pipeline synthesises short digit strings ("three one four") with espeak-ng
in several voices, speaking rates and pitches, turns each waveform into 80
log-mel filterbank energies per 10 ms frame (torch only: STFT and a mel matrix
built here), splits the utterances into train, val and test, normalises the
features with the training split's statistics and caches the result, so later
runs skip the synthesis.

`SpeechDataset` serves the features and their transcripts to a data loader and
collates them into `(feats, targets_shifted, targets_golden, feat_lengths,
transcript_lengths)` batches.
"""

import hashlib
import json
import math
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import wave
from concurrent.futures import ThreadPoolExecutor

import torch
from torch.utils.data import Dataset

__all__ = [
    "SpeechDataset",
    "DIGIT_WORDS",
    "TRANSCRIPT_CHARS",
    "read_wav",
    "mel_frequencies",
    "mel_filterbank",
    "log_mel",
    "trim_silence",
    "make_utterances",
    "espeak_path",
    "ensure_espeak",
    "synthesise",
    "split_indices",
    "build_splits",
    "load_or_build",
]

DIGIT_WORDS = ("zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine")
# The characters of the transcripts: a space and the letters of the digit words.
TRANSCRIPT_CHARS = " " + "".join(sorted(set("".join(DIGIT_WORDS))))

# espeak-ng voices shipped with the Debian package (no mbrola voices needed),
# each combined with a voice variant below.
VOICES = ("en-us", "en-gb", "en-gb-scotland", "en-gb-x-rp", "en-029", "en-gb-x-gbclan")
VARIANTS = ("m1", "m3", "m7", "f1", "f2", "f4")

# Bump when synthesis or features change, so stale caches are not reused.
PIPELINE_VERSION = 2


# --------------------------------------------------------------------------- dataset


class SpeechDataset(Dataset):
    """Feature frames with optional transcripts, tokenised once at construction.

    feats: list of float tensors (T_i, F), all with the same F and T_i >= 1
        (other floating types are stored as float32).
    transcripts: list of str, one per feature tensor, or None for a split
        without targets.
    tokenizer: a tokenizer with `encode`, `pad_id`, `sos_id` and `eos_id`.
    partition: the split's name.

    Item i is (feat (T, F), shifted (n+1,), golden (n+1,)), where shifted is
    `sos_id` followed by the n token ids and golden the ids followed by
    `eos_id`; the last two are None without transcripts.
    """

    def __init__(self, feats, transcripts, tokenizer, partition):
        if not isinstance(partition, str):
            raise TypeError(f"partition must be a str, got {type(partition).__name__}")
        if isinstance(feats, torch.Tensor) or not isinstance(feats, (list, tuple)):
            raise TypeError(f"feats must be a list of 2-D float tensors (T, F), "
                            f"got {type(feats).__name__}")
        for attr in ("encode", "pad_id", "sos_id", "eos_id"):
            if not hasattr(tokenizer, attr):
                raise TypeError(f"tokenizer must have '{attr}', got {type(tokenizer).__name__}")
        stored = []
        num_feats = None
        for i, f in enumerate(feats):
            if not isinstance(f, torch.Tensor) or f.dim() != 2 or not f.is_floating_point():
                desc = (f"a {f.dim()}-D {f.dtype} tensor" if isinstance(f, torch.Tensor)
                        else type(f).__name__)
                raise TypeError(f"feats[{i}] must be a 2-D float tensor (T, F), got {desc}")
            if f.size(0) < 1:
                raise ValueError(f"feats[{i}] must have at least one frame, got shape "
                                 f"{tuple(f.shape)}")
            if num_feats is None:
                num_feats = f.size(1)
            elif f.size(1) != num_feats:
                raise ValueError(f"feats[{i}] has {f.size(1)} features per frame, "
                                 f"expected {num_feats} like feats[0]")
            stored.append(f.detach().to(torch.float32))

        self.partition = partition
        self.tokenizer = tokenizer
        self.pad_id = int(tokenizer.pad_id)
        self.feats = stored
        self.num_feats = num_feats if num_feats is not None else 0
        self.feat_max_len = max((f.size(0) for f in stored), default=0)

        if transcripts is None:
            self.transcripts = None
            self.shifted = None
            self.golden = None
            self.text_max_len = 0
            self._avg_chars_per_token = 1.0
            return
        if isinstance(transcripts, str) or not isinstance(transcripts, (list, tuple)):
            raise TypeError(f"transcripts must be a list of str or None, "
                            f"got {type(transcripts).__name__}")
        if len(transcripts) != len(stored):
            raise ValueError(f"transcripts must have one entry per feature tensor: got "
                             f"{len(transcripts)} transcripts for {len(stored)} feats")
        sos, eos = int(tokenizer.sos_id), int(tokenizer.eos_id)
        shifted, golden = [], []
        total_chars = total_tokens = 0
        for i, text in enumerate(transcripts):
            if not isinstance(text, str):
                raise TypeError(f"transcripts[{i}] must be a str, got {type(text).__name__}")
            ids = [int(t) for t in tokenizer.encode(text)]
            shifted.append(torch.tensor([sos] + ids, dtype=torch.int64))
            golden.append(torch.tensor(ids + [eos], dtype=torch.int64))
            total_chars += len(text)
            total_tokens += len(ids)
        self.transcripts = list(transcripts)
        self.shifted = shifted
        self.golden = golden
        self.text_max_len = max((s.numel() for s in shifted), default=0)
        # No tokens at all: fall back to 1.0 rather than divide by zero.
        self._avg_chars_per_token = total_chars / total_tokens if total_tokens else 1.0

    def get_avg_chars_per_token(self):
        """Characters per token over the split's transcripts (1.0 without any)."""
        return self._avg_chars_per_token

    def __len__(self):
        return len(self.feats)

    def __getitem__(self, idx):
        feat = self.feats[idx]
        if self.shifted is None:
            return feat, None, None
        return feat, self.shifted[idx], self.golden[idx]

    def collate_fn(self, batch):
        """Pad a list of items into an ASR batch.

        Returns (feats (B, T, F) zero-padded, targets_shifted (B, L),
        targets_golden (B, L) padded with `pad_id`, feat_lengths (B,),
        transcript_lengths (B,)); the three target items are None when the
        items carry no targets.
        """
        if len(batch) == 0:
            raise ValueError("collate_fn needs at least one item, got an empty batch")
        has_targets = [item[1] is not None for item in batch]
        if any(has_targets) and not all(has_targets):
            raise ValueError("collate_fn got a batch mixing items with and without targets")
        feats = [item[0] for item in batch]
        feat_lengths = torch.tensor([f.size(0) for f in feats], dtype=torch.int64)
        padded = torch.nn.utils.rnn.pad_sequence(feats, batch_first=True, padding_value=0.0)
        if not has_targets[0]:
            return padded, None, None, feat_lengths, None
        shifted = [item[1] for item in batch]
        golden = [item[2] for item in batch]
        lengths = torch.tensor([s.numel() for s in shifted], dtype=torch.int64)
        shifted = torch.nn.utils.rnn.pad_sequence(shifted, batch_first=True,
                                                  padding_value=self.pad_id)
        golden = torch.nn.utils.rnn.pad_sequence(golden, batch_first=True,
                                                 padding_value=self.pad_id)
        return padded, shifted, golden, feat_lengths, lengths

    def __repr__(self):
        return (f"{type(self).__name__}(partition={self.partition!r}, size={len(self)}, "
                f"feat_max_len={self.feat_max_len}, text_max_len={self.text_max_len})")


# --------------------------------------------------------------------------- features


def read_wav(path):
    """Read a PCM wav file with the standard `wave` module.

    Returns (samples float32 (N,) in [-1, 1], sample_rate). Several channels
    are averaged; 8-, 16-, 24- and 32-bit integer samples are read.
    """
    with wave.open(os.fspath(path), "rb") as w:
        rate = w.getframerate()
        channels = w.getnchannels()
        width = w.getsampwidth()
        raw = w.readframes(w.getnframes())
    if width == 1:  # unsigned 8-bit
        x = torch.frombuffer(bytearray(raw), dtype=torch.uint8).to(torch.float32)
        x = (x - 128.0) / 128.0
    elif width == 2:
        x = torch.frombuffer(bytearray(raw), dtype=torch.int16).to(torch.float32) / 32768.0
    elif width == 3:
        b = torch.frombuffer(bytearray(raw), dtype=torch.uint8).view(-1, 3).to(torch.int32)
        v = b[:, 0] | (b[:, 1] << 8) | (b[:, 2] << 16)
        v = torch.where(v >= 1 << 23, v - (1 << 24), v)
        x = v.to(torch.float32) / float(1 << 23)
    elif width == 4:
        x = torch.frombuffer(bytearray(raw), dtype=torch.int32).to(torch.float64) / 2.0 ** 31
        x = x.to(torch.float32)
    else:
        raise ValueError(f"wav file {os.fspath(path)!r} has {width}-byte samples; "
                         f"expected 1, 2, 3 or 4")
    if channels > 1:
        x = x.view(-1, channels).mean(dim=1)
    return x, rate


def _hz_to_mel(f):
    return 2595.0 * math.log10(1.0 + f / 700.0)


def mel_frequencies(n_mels, f_min, f_max):
    """Centre frequencies in Hz of `n_mels` triangular filters evenly spaced on
    the mel scale between f_min and f_max (the edges are not centres)."""
    m = torch.linspace(_hz_to_mel(f_min), _hz_to_mel(f_max), n_mels + 2, dtype=torch.float64)
    hz = 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    return hz[1:-1]


def mel_filterbank(n_mels, n_fft, sample_rate, f_min=0.0, f_max=None):
    """Triangular mel filters as a matrix (n_mels, n_fft // 2 + 1) over the
    STFT bins; each filter peaks at 1 at its centre frequency."""
    f_max = sample_rate / 2.0 if f_max is None else float(f_max)
    if not 0.0 <= f_min < f_max <= sample_rate / 2.0:
        raise ValueError(f"mel band edges must satisfy 0 <= f_min < f_max <= sample_rate / 2, "
                         f"got f_min={f_min}, f_max={f_max}, sample_rate={sample_rate}")
    m = torch.linspace(_hz_to_mel(f_min), _hz_to_mel(f_max), n_mels + 2, dtype=torch.float64)
    edges = 700.0 * (10.0 ** (m / 2595.0) - 1.0)
    bins = torch.linspace(0.0, sample_rate / 2.0, n_fft // 2 + 1, dtype=torch.float64)
    lo, centre, hi = edges[:-2, None], edges[1:-1, None], edges[2:, None]
    rising = (bins[None, :] - lo) / (centre - lo)
    falling = (hi - bins[None, :]) / (hi - centre)
    return torch.clamp(torch.minimum(rising, falling), min=0.0).to(torch.float32)


def log_mel(samples, sample_rate, n_mels=80, win_ms=25.0, hop_ms=10.0, f_min=20.0, f_max=None):
    """Log-mel filterbank energies (T, n_mels) of a 1-D waveform.

    Hann-windowed frames of `win_ms` every `hop_ms` (centred, so T = 1 +
    N // hop), power spectrum, mel filters, natural log with a floor so
    silence stays finite.
    """
    if not isinstance(samples, torch.Tensor) or samples.dim() != 1:
        raise TypeError("samples must be a 1-D tensor")
    if samples.numel() == 0:
        raise ValueError("samples must hold at least one sample")
    samples = samples.to(torch.float32)
    win = int(round(sample_rate * win_ms / 1000.0))
    hop = int(round(sample_rate * hop_ms / 1000.0))
    n_fft = 1 << (win - 1).bit_length()
    n_frames = 1 + samples.numel() // hop
    # Reflect padding needs more samples than half a window; pad short input with zeros.
    if samples.numel() <= n_fft // 2:
        samples = torch.nn.functional.pad(samples, (0, n_fft // 2 + 1 - samples.numel()))
    stft = torch.stft(samples, n_fft=n_fft, hop_length=hop, win_length=win,
                      window=torch.hann_window(win), center=True, return_complex=True)
    power = stft[:, :n_frames].abs().pow(2)                      # (n_fft//2+1, T)
    fb = mel_filterbank(n_mels, n_fft, sample_rate, f_min, f_max)
    mel = fb @ power                                             # (n_mels, T)
    return torch.log(mel.clamp(min=1e-6)).t().contiguous()


def trim_silence(samples, sample_rate, threshold=1e-3, keep_ms=50.0):
    """Cut leading and trailing samples quieter than `threshold`, keeping
    `keep_ms` of them on each side; all-quiet input is returned unchanged.
    espeak-ng ends every utterance with about a third of a second of silence,
    which costs training time and teaches nothing."""
    loud = (samples.abs() > threshold).nonzero()
    if loud.numel() == 0:
        return samples
    keep = int(round(sample_rate * keep_ms / 1000.0))
    start = max(0, int(loud[0]) - keep)
    end = min(samples.numel(), int(loud[-1]) + 1 + keep)
    return samples[start:end]


# --------------------------------------------------------------------------- synthesis


def make_utterances(n, seed=0, min_digits=2, max_digits=5):
    """n utterance descriptions: digit-word text, voice, speaking rate and pitch,
    drawn from a generator seeded with `seed`."""
    if not 1 <= min_digits <= max_digits:
        raise ValueError(f"need 1 <= min_digits <= max_digits, got {min_digits}, {max_digits}")
    rng = random.Random(seed)
    utts = []
    for _ in range(n):
        k = rng.randint(min_digits, max_digits)
        text = " ".join(DIGIT_WORDS[rng.randrange(10)] for _ in range(k))
        utts.append({
            "text": text,
            "voice": f"{rng.choice(VOICES)}+{rng.choice(VARIANTS)}",
            "speed": rng.randint(130, 210),   # words per minute
            "pitch": rng.randint(25, 75),     # 0-99, espeak-ng default 50
        })
    return utts


def espeak_path():
    return shutil.which("espeak-ng")


def ensure_espeak(install=True):
    """Path of espeak-ng, installing the Debian package when it is missing."""
    path = espeak_path()
    if path is not None:
        return path
    if not install:
        raise RuntimeError("espeak-ng is not installed; install the Debian package espeak-ng")
    apt = shutil.which("apt-get")
    if apt is None:
        raise RuntimeError("espeak-ng is not installed and apt-get is not available; "
                           "install espeak-ng with your package manager")
    prefix = []
    if hasattr(os, "geteuid") and os.geteuid() != 0:
        sudo = shutil.which("sudo")
        if sudo is None:
            raise RuntimeError("espeak-ng is not installed; run "
                               "'apt-get install -y espeak-ng' as root")
        prefix = [sudo]
    print("espeak-ng not found: installing the Debian package espeak-ng with apt-get")
    for args in (["update"], ["install", "-y", "espeak-ng"]):
        subprocess.run(prefix + [apt] + args, check=True, timeout=900)
    path = espeak_path()
    if path is None:
        raise RuntimeError("apt-get finished but espeak-ng is still not on PATH")
    return path


_SAFE_TEXT = re.compile(r"[a-z ]+")
_SAFE_VOICE = re.compile(r"[a-z0-9-]+(\+[a-z0-9]+)?")


def _synth_one(espeak, utt, wav_path):
    # Only text and voices generated here reach espeak-ng; the check also keeps
    # the text from starting with "-", which espeak-ng would read as an option.
    if not _SAFE_TEXT.fullmatch(utt["text"]) or not _SAFE_VOICE.fullmatch(utt["voice"]):
        raise ValueError(f"refusing to synthesise unexpected text or voice: {utt!r}")
    args = [espeak, "-v", utt["voice"], "-s", str(int(utt["speed"])),
            "-p", str(int(utt["pitch"])), "-w", wav_path, utt["text"]]
    subprocess.run(args, check=True, timeout=30, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    samples, rate = read_wav(wav_path)
    os.remove(wav_path)
    return samples, rate


def synthesise(utts, espeak=None, workers=4, n_mels=80, progress=True):
    """Synthesise every utterance and return its log-mel features (T, n_mels)."""
    espeak = espeak or ensure_espeak()
    feats = [None] * len(utts)
    with tempfile.TemporaryDirectory(prefix="speechdata-") as tmp:
        def job(i):
            samples, rate = _synth_one(espeak, utts[i], os.path.join(tmp, f"{i}.wav"))
            feats[i] = log_mel(trim_silence(samples, rate), rate, n_mels=n_mels)

        with ThreadPoolExecutor(max_workers=max(1, workers)) as pool:
            for done, _ in enumerate(pool.map(job, range(len(utts))), start=1):
                if progress and (done % 500 == 0 or done == len(utts)):
                    print(f"  synthesised {done}/{len(utts)} utterances", file=sys.stderr)
    return feats


# --------------------------------------------------------------------------- splits and cache


def split_indices(n, fractions=(0.8, 0.1, 0.1), seed=0):
    """Shuffle 0..n-1 with `seed` and cut into train/val/test index lists."""
    if len(fractions) != 3 or any(f < 0 for f in fractions) or sum(fractions) <= 0:
        raise ValueError(f"fractions must be three non-negative numbers, got {fractions}")
    order = list(range(n))
    random.Random(seed).shuffle(order)
    total = float(sum(fractions))
    n_train = int(n * fractions[0] / total)
    n_val = int(n * fractions[1] / total)
    return {
        "train": sorted(order[:n_train]),
        "val": sorted(order[n_train:n_train + n_val]),
        "test": sorted(order[n_train + n_val:]),
    }


def build_splits(feats, texts, fractions=(0.8, 0.1, 0.1), seed=0):
    """Split by utterance and normalise every split with the training split's
    per-feature mean and standard deviation."""
    idx = split_indices(len(feats), fractions, seed)
    train = torch.cat([feats[i] for i in idx["train"]], dim=0)
    mean = train.mean(dim=0)
    std = train.std(dim=0).clamp(min=1e-5)
    splits = {}
    for name, ids in idx.items():
        splits[name] = {
            "feats": [((feats[i] - mean) / std).contiguous() for i in ids],
            "texts": [texts[i] for i in ids],
        }
    return splits, {"mean": mean, "std": std}


def _cache_key(settings):
    blob = json.dumps(dict(settings, version=PIPELINE_VERSION), sort_keys=True)
    return hashlib.sha1(blob.encode()).hexdigest()[:12]


def load_or_build(root="data/speech", num_utterances=3000, seed=0, min_digits=2, max_digits=5,
                  n_mels=80, fractions=(0.8, 0.1, 0.1), workers=4):
    """The train/val/test splits, from the cache under `root` or built afresh.

    Returns {"train"|"val"|"test": {"feats": [...], "texts": [...]}}.
    """
    settings = {"num_utterances": int(num_utterances), "seed": int(seed),
                "min_digits": int(min_digits), "max_digits": int(max_digits),
                "n_mels": int(n_mels), "fractions": [float(f) for f in fractions]}
    path = os.path.join(root, f"digits-{_cache_key(settings)}.pt")
    if os.path.exists(path):
        try:
            data = torch.load(path, weights_only=True)
            if data.get("settings") == settings:
                print(f"Loaded cached speech features from {path}")
                return data["splits"]
        except Exception as err:  # unreadable cache: build it again
            print(f"Warning: could not read the feature cache {path} ({err}); rebuilding it")
    print(f"Building speech data: {num_utterances} utterances with espeak-ng "
          f"(cached in {path})")
    espeak = ensure_espeak()
    utts = make_utterances(num_utterances, seed, min_digits, max_digits)
    feats = synthesise(utts, espeak, workers=workers, n_mels=n_mels)
    splits, stats = build_splits(feats, [u["text"] for u in utts], fractions, seed)
    os.makedirs(root, exist_ok=True)
    tmp = path + ".tmp"
    torch.save({"settings": settings, "splits": splits, "stats": stats}, tmp)
    os.replace(tmp, path)  # a crash mid-write never leaves a truncated cache
    return splits
