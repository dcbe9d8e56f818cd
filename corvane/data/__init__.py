"""Language-model data and data-loader reports."""
