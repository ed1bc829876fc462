        .data
        .secrel32 _Header
