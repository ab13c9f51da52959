target_link_libraries(${name} PRIVATE vt_deferred)
