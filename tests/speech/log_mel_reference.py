#!/usr/bin/python3
"""Reference log-mel features computed with numpy, step by step as the recogniser's front end defines them:
log_mel_reference.py IN OUT, where IN holds float32 samples (16 kHz mono, little-endian) and OUT receives the
80 x n_frames float32 matrix, row-major. Run with the system /usr/bin/python3 (Debian's numpy)."""

import sys

import numpy as np

SAMPLE_RATE, N_FFT, WIN_LENGTH, HOP_LENGTH, N_MELS = 16000, 512, 400, 160, 80
PREEMPHASIS, LOG_GUARD = 0.97, 2.0 ** -24


def hz_to_mel(f):
    f = np.asarray(f, dtype=np.float64)
    log_part = 15.0 + np.log(np.maximum(f, 1e-10) / 1000.0) / (np.log(6.4) / 27.0)
    return np.where(f >= 1000.0, log_part, f / (200.0 / 3.0))


def mel_to_hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m >= 15.0, 1000.0 * np.exp((np.log(6.4) / 27.0) * (m - 15.0)), m * (200.0 / 3.0))


def mel_filterbank():
    fft_freqs = np.linspace(0, SAMPLE_RATE / 2, N_FFT // 2 + 1)
    mel_pts = mel_to_hz(np.linspace(hz_to_mel(0.0), hz_to_mel(SAMPLE_RATE / 2.0), N_MELS + 2))
    fdiff = np.diff(mel_pts)
    ramps = mel_pts[:, None] - fft_freqs[None, :]
    weights = np.zeros((N_MELS, N_FFT // 2 + 1))
    for i in range(N_MELS):
        lower = -ramps[i] / fdiff[i]
        upper = ramps[i + 2] / fdiff[i + 1]
        weights[i] = np.maximum(0.0, np.minimum(lower, upper))
    weights *= (2.0 / (mel_pts[2:N_MELS + 2] - mel_pts[:N_MELS]))[:, None]
    return weights.astype(np.float32)


def window():
    w = np.zeros(N_FFT, dtype=np.float64)
    n = np.arange(WIN_LENGTH)
    w[(N_FFT - WIN_LENGTH) // 2:(N_FFT + WIN_LENGTH) // 2] = 0.5 - 0.5 * np.cos(2 * np.pi * n / (WIN_LENGTH - 1))
    return w.astype(np.float32)


def log_mel(audio):
    x = np.append(audio[:1], audio[1:] - PREEMPHASIS * audio[:-1]).astype(np.float32)
    x = np.pad(x, (N_FFT // 2, N_FFT // 2))
    n_frames = 1 + (len(x) - N_FFT) // HOP_LENGTH
    idx = np.arange(N_FFT)[None, :] + HOP_LENGTH * np.arange(n_frames)[:, None]
    frames = x[idx] * window()
    power = (np.abs(np.fft.rfft(frames.astype(np.float64), n=N_FFT, axis=1)) ** 2).astype(np.float32)
    mel = power @ mel_filterbank().T
    feats = np.log(mel + LOG_GUARD).T
    valid = max(1, len(audio) // HOP_LENGTH)
    mean = feats[:, :valid].mean(axis=1, keepdims=True)
    std = feats[:, :valid].std(axis=1, ddof=1, keepdims=True) if valid > 1 else np.ones((N_MELS, 1), np.float32)
    feats = (feats - mean) / (std + 1e-05)
    feats[:, valid:] = 0.0
    return feats.astype(np.float32)


def main(argv):
    audio = np.fromfile(argv[1], dtype="<f4")
    np.ascontiguousarray(log_mel(audio)).astype("<f4").tofile(argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
