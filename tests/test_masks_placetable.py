import math

import pytest
import torch

from corvane.model.masks import CausalMask, PadMask
from corvane.model.placetable import PositionalEncoding


class TestPadMask:
    def test_rows_mark_padded_tail(self):
        mask = PadMask(torch.zeros(2, 4), torch.tensor([3, 1]))
        assert mask.tolist() == [[False, False, False, True], [False, True, True, True]]
        assert mask.dtype == torch.bool

    @pytest.mark.parametrize(
        "lengths, expected",
        [
            ([0], [[True, True, True]]),
            ([3], [[False, False, False]]),
            ([7], [[False, False, False]]),
        ],
    )
    def test_zero_full_and_overlong_lengths(self, lengths, expected):
        assert PadMask(torch.zeros(1, 3), torch.tensor(lengths)).tolist() == expected

    def test_rows_follow_lengths_not_batch(self):
        mask = PadMask(torch.zeros(2, 3), torch.tensor([1, 2, 3]))
        assert mask.shape == (3, 3)

    def test_3d_input_same_as_2d(self):
        lengths = torch.tensor([2, 4, 1])
        assert torch.equal(PadMask(torch.zeros(3, 5, 7), lengths), PadMask(torch.zeros(3, 5), lengths))

    def test_keywords_and_dtypes(self):
        mask = PadMask(padded_input=torch.zeros(2, 3, dtype=torch.int64), input_lengths=torch.tensor([1.0, 2.0]))
        assert mask.dtype == torch.bool and mask.tolist() == [[False, True, True], [False, False, True]]

    def test_empty_time(self):
        assert PadMask(torch.zeros(2, 0), torch.tensor([0, 0])).shape == (2, 0)

    def test_one_dimensional_input_fails_with_unpacking_error(self):
        with pytest.raises(ValueError, match=r"not enough values to unpack \(expected 2, got 1\)"):
            PadMask(torch.zeros(3), torch.tensor([1]))


class TestCausalMask:
    @pytest.mark.parametrize(
        "T, rows",
        [
            (1, [[False]]),
            (3, [[False, True, True], [False, False, True], [False, False, False]]),
        ],
    )
    def test_strictly_upper_triangle(self, T, rows):
        assert CausalMask(torch.zeros(2, T)).tolist() == rows

    def test_3d_input_and_keyword(self):
        mask = CausalMask(padded_input=torch.zeros(2, 4, 8))
        assert mask.shape == (4, 4) and mask.dtype == torch.bool

    def test_empty(self):
        assert CausalMask(torch.zeros(2, 0)).shape == (0, 0)

    def test_one_dimensional_input_fails(self):
        with pytest.raises(IndexError):
            CausalMask(torch.zeros(3))


class TestPositionalEncoding:
    def test_table_values(self):
        pe = PositionalEncoding(4, 10)
        table = pe.pe
        assert table.shape == (1, 10, 4) and table.dtype == torch.float32
        assert table[0, 0].tolist() == [0.0, 1.0, 0.0, 1.0]
        expected = [math.sin(1), math.cos(1), math.sin(0.01), math.cos(0.01)]
        assert table[0, 1].tolist() == pytest.approx(expected, abs=1e-6)

    def test_general_formula(self):
        d, n = 16, 50
        table = PositionalEncoding(d, n).pe[0].double()
        t = torch.arange(n, dtype=torch.float64).unsqueeze(1)
        w = torch.pow(10000.0, -torch.arange(0, d, 2, dtype=torch.float64) / d)
        assert torch.allclose(table[:, 0::2], torch.sin(t * w), atol=1e-4)
        assert torch.allclose(table[:, 1::2], torch.cos(t * w), atol=1e-4)

    def test_only_state_is_pe_buffer(self):
        pe = PositionalEncoding(d_model=8, max_len=5)
        assert list(pe.state_dict()) == ["pe"]
        assert list(pe.parameters()) == []
        assert isinstance(pe, torch.nn.Module)

    def test_forward_adds_prefix_of_table(self):
        pe = PositionalEncoding(8, 6)
        x = torch.randn(3, 4, 8)
        before = x.clone()
        out = pe(x)
        assert torch.equal(out, x + pe.pe[:, :4])
        assert torch.equal(x, before)

    def test_length_limit(self):
        pe = PositionalEncoding(4, 5)
        assert pe(torch.zeros(1, 5, 4)).shape == (1, 5, 4)
        with pytest.raises(ValueError, match="^Sequence length 6 exceeds the maximum length 5$"):
            pe(torch.zeros(1, 6, 4))

    def test_empty_sequence_and_empty_table(self):
        assert PositionalEncoding(4, 5)(torch.zeros(2, 0, 4)).shape == (2, 0, 4)
        pe = PositionalEncoding(4, 0)
        assert pe.pe.shape == (1, 0, 4)
        with pytest.raises(ValueError, match="^Sequence length 1 exceeds the maximum length 0$"):
            pe(torch.zeros(1, 1, 4))

    def test_half_input_promotes_to_float(self):
        assert PositionalEncoding(4, 5)(torch.zeros(1, 3, 4, dtype=torch.float16)).dtype == torch.float32

    @pytest.mark.parametrize("d_model", [1, 7])
    def test_odd_width_warns_and_builds_valid_table(self, d_model, capsys):
        pe = PositionalEncoding(d_model, 6)
        out = capsys.readouterr().out
        assert out == f"Warning: d_model={d_model} is odd. Positional Encoding assumes d_model is even.\n"
        table = pe.pe[0]
        assert table.shape == (6, d_model)
        t = torch.arange(6, dtype=torch.float64).unsqueeze(1)
        w = torch.pow(10000.0, -torch.arange(0, d_model, 2, dtype=torch.float64) / d_model)
        assert torch.allclose(table[:, 0::2].double(), torch.sin(t * w), atol=1e-5)
        assert torch.allclose(table[:, 1::2].double(), torch.cos(t * w)[:, : d_model // 2], atol=1e-5)

    def test_zero_width_raises_host_division_error(self):
        with pytest.raises(ZeroDivisionError):
            PositionalEncoding(0, 4)

    def test_state_dict_of_other_shape_does_not_load(self):
        with pytest.raises(RuntimeError):
            PositionalEncoding(4, 5).load_state_dict(PositionalEncoding(4, 6).state_dict())

    def test_rebuild_keeps_buffer_device_and_replaces_table(self):
        pe = PositionalEncoding(4, 5).to(torch.float64)
        pe.create_pe_table(4, 8)
        assert pe.pe.shape == (1, 8, 4) and pe.pe.dtype == torch.float32
        assert pe.pe.device == torch.device("cpu")
        assert pe(torch.zeros(1, 8, 4)).shape == (1, 8, 4)
