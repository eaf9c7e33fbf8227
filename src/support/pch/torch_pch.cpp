// Anchor of the precompiled torch header that every module reuses.
