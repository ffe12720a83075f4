// Anchor of a precompiled-header target.
