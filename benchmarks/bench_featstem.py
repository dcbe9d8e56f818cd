"""Forward+backward time of the speech front end for each reduction method: the
extension module against the same layers written as plain Python torch.nn
modules, loaded with the same weights (outputs are checked equal first).

Prints both times and the ratio reference/ours (>= 1.0 means ours is not slower).
"""
import time

import torch
from torch import nn
from torch.nn.utils.rnn import pack_padded_sequence, pad_packed_sequence

from corvane.model.featstem import SpeechEmbedding

FEATS, D_MODEL, T, BATCH, REDUCTION = 80, 128, 300, 8, 4


def factors(n):
    f = int(n ** 0.5)
    while n % f:
        f -= 1
    return max(f, n // f), min(f, n // f)


class RefConv(nn.Module):
    def __init__(self, input_dim, output_dim, time_reduction):
        super().__init__()
        self.s1, self.s2 = factors(time_reduction)
        self.conv = nn.Sequential(nn.Conv2d(1, output_dim, 3, stride=(self.s1, 1)), nn.GELU(),
                                  nn.Conv2d(output_dim, output_dim, 3, stride=(self.s2, 1)), nn.GELU())
        self.linear_out = nn.Linear(output_dim * (input_dim - 4), output_dim)
        self.dropout = nn.Dropout(0.0)

    def forward(self, x, x_len):
        x = self.conv(x.unsqueeze(1))
        b, _, t, _ = x.shape
        x = self.dropout(self.linear_out(x.transpose(1, 2).contiguous().view(b, t, -1)))
        for s in (self.s1, self.s2):
            x_len = (x_len - 3) // s + 1
        return x, x_len


class RefBLSTM(nn.Module):
    def __init__(self, input_dim, hidden_dim, time_reduction):
        super().__init__()
        self.s1, self.s2 = factors(time_reduction)
        self.blstm1 = nn.LSTM(input_dim, hidden_dim // 2, batch_first=True, bidirectional=True)
        self.blstm2 = nn.LSTM(hidden_dim, hidden_dim // 2, batch_first=True, bidirectional=True)
        self.pool1 = nn.MaxPool1d(self.s1, self.s1)
        self.pool2 = nn.MaxPool1d(self.s2, self.s2)
        self.linear_embed = nn.Linear(hidden_dim, hidden_dim)
        self.dropout = nn.Dropout(0.0)

    def forward(self, x, x_len):
        for lstm, pool, s in ((self.blstm1, self.pool1, self.s1), (self.blstm2, self.pool2, self.s2)):
            packed = pack_padded_sequence(x, x_len.cpu(), batch_first=True, enforce_sorted=False)
            out, _ = lstm(packed)
            out, _ = pad_packed_sequence(out, batch_first=True, total_length=x.size(1))
            x = pool(out.transpose(1, 2)).transpose(1, 2)
            x_len = (x_len // s).long()
        return self.dropout(self.linear_embed(x)), x_len


class RefEmbedding(nn.Module):
    def __init__(self, method):
        super().__init__()
        big, small = factors(REDUCTION)
        conv_r, lstm_r = {"conv": (REDUCTION, 1), "lstm": (1, REDUCTION), "both": (small, big)}[method]
        self.cnn = RefConv(FEATS, D_MODEL, conv_r) if method != "lstm" else None
        self.blstm = RefBLSTM(D_MODEL if self.cnn else FEATS, D_MODEL, lstm_r) if method != "conv" else None

    def forward(self, x, x_len):
        if self.cnn is not None:
            x, x_len = self.cnn(x, x_len)
        if self.blstm is not None:
            x, x_len = self.blstm(x, x_len)
        return x, x_len


def timed(model, x, x_len, reps):
    best = float("inf")
    for _ in range(reps):
        model.zero_grad(set_to_none=True)
        start = time.perf_counter()
        out, _ = model(x, x_len)
        out.sum().backward()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    torch.manual_seed(0)
    x = torch.randn(BATCH, T, FEATS)
    x_len = torch.randint(T // 2, T + 1, (BATCH,))
    x_len[0] = T
    for method in ("conv", "lstm", "both"):
        ours = SpeechEmbedding(FEATS, D_MODEL, time_reduction=REDUCTION, reduction_method=method)
        ref = RefEmbedding(method)
        ref.load_state_dict(ours.state_dict())
        with torch.no_grad():
            a, la = ours(x, x_len)
            b, lb = ref(x, x_len)
        torch.testing.assert_close(a, b)
        assert torch.equal(la, lb)
        timed(ours, x, x_len, 2), timed(ref, x, x_len, 2)  # warm-up
        t_ours, t_ref = timed(ours, x, x_len, 7), timed(ref, x, x_len, 7)
        print(f"{method:5s} ours {t_ours * 1e3:8.2f} ms  reference {t_ref * 1e3:8.2f} ms  "
              f"ratio {t_ref / t_ours:.2f}")


if __name__ == "__main__":
    main()
