# Speed without a change of answer: the kept health checkup refreshed aside under
# concurrent requests, the record of the last verified batch that spares a write batch the
# whole-file checks its bytes already passed, the checks of a batch limited to what it
# wrote, which refuse every damage the whole check refuses, the indexes judged from their
# pages written, the pages another program changed since the last verified batch proven
# alone, the whole file's structure check made on its pages read side by side into memory,
# the catalogue whose entries are read on a second connection, and the library's entries
# counted a batch at a time.
tessera_test(speed_tests LABEL speed SOURCES
  tessera/rekordbox/entries_batches_test.cpp
  api/health_refresh_test.cpp
  tessera/rekordbox/catalog_side_by_side_test.cpp
  tessera/rbwrite/rbverified_test.cpp
  tessera/rbwrite/written_health_test.cpp
  tessera/rbwrite/indexes_follow_test.cpp
  tessera/rbwrite/changed_since_test.cpp
  tessera/rbwrite/rbsound_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
# The faster paths of filing and insights at collection size: work handed out in runs, the
# playlist twins counted on numbered pairs, the studio's energy order made once, the sound
# neighbours of many tracks found in one pass, the advisor's rules run beside the grouping,
# plain ASCII texts through the normal forms and folding, the grouping taking again the
# identities of the tracks a batch left alone; the flat index of the
# insertion-ordered map under the collection model, the studio index's texts folded on
# several threads and character by character, the studio index's look-ups built at their
# first use, the energy overlay's short route for ASCII paths, a thread's searches sharing
# one match data, the words and symbols of plain ASCII texts found without the Unicode
# tables, the sliding quantile moving its sorted window in one pass, the grouping's
# buckets clustered on the workers, each artist tag cleaned once per thread and its words
# found once, the artist's words those of the artist each track is proposed, the energy's
# frames measured in ranges side by side, each proposed title's version parsed once, and
# each title tag cleaned and each file stem's words found once per grouping.
tessera_test(speed_analysis_tests LABEL speed SOURCES
  base/ascii_text_test.cpp
  base/latin1_nfc_test.cpp
  base/ordered_map_test.cpp
  tessera/analysis/energy_key_test.cpp
  tessera/studio/fold_characters_test.cpp
  tessera/studio/index_folds_test.cpp
  tessera/core/each_index_test.cpp
  tessera/insights/advise_failure_test.cpp
  tessera/insights/twins_pairs_test.cpp
  tessera/insights/groups_again_test.cpp
  tessera/insights/near_lengths_test.cpp
  tessera/studio/energy_order_test.cpp
  tessera/sound/neighbours_of_each_test.cpp
  base/regex_reuse_test.cpp
  tessera/online/ascii_words_test.cpp
  tessera/cleaner/ascii_symbols_test.cpp
  tessera/analysis/sliding_window_test.cpp
  tessera/analysis/frame_ranges_test.cpp
  tessera/insights/cluster_versions_test.cpp
  tessera/cleaner/artist_cleanings_test.cpp
  tessera/insights/artist_words_test.cpp
  tessera/insights/word_set_test.cpp
  tessera/insights/title_parsed_once_test.cpp
  tessera/insights/titles_cleaned_once_test.cpp
  LIBS tessera_filing PkgConfig::UTF8PROC)
# The suggestion page's records made only for the proposals it shows, past corrections
# included; the duplicates listing answering its last groups while one search finds those
# of a changed library; the advisor's first answer, busy until its first pass ended; the
# events summary and proposals answering their last snapshot's while one rebuild reads the
# changed one; the kept answer when a build fails or meets another request, and the answer
# kept per snapshot, made once for each.
tessera_test(speed_api_tests LABEL speed SOURCES
  api/suggest_records_test.cpp
  services/kept_answer_test.cpp
  services/snapshot_answer_test.cpp
  api/duplicates_kept_test.cpp
  api/events_kept_test.cpp
  api/advisor_first_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
# The toolkit's libraries at size without a change of answer: the rows a Mixxx write over
# an existing library clears by rowid runs, the Mixxx cues and playlist entries read in one
# pass and put in their stored order, the master.db reader's short ways through its rows,
# the beat-grid fits of rekordbox analysis files made without copying each run, and the
# rekordbox XML writer's numbers and the reader's values read in place, and a large
# collection read and written in parts side by side, whatever lies between its tracks.
tessera_test(speed_toolkit_tests LABEL speed SOURCES
  zadidevi/mixxx/merged_write_test.cpp
  zadidevi/mixxx/read_order_test.cpp
  zadidevi/rekordbox/db_read_paths_test.cpp
  zadidevi/grid_runs_test.cpp
  zadidevi/rekordbox/xml_numbers_test.cpp
  zadidevi/rekordbox/xml_read_paths_test.cpp
  zadidevi/rekordbox/xml_side_by_side_test.cpp
  zadidevi/rekordbox/xml_large_file_test.cpp
  LIBS rekordbox_fixture pugixml::pugixml)
# The kept answers read right after a write: the application's own write (a rename, an
# addition to an event, a filing, a merge, an intake addition) shown by the next read of
# each, another program's change answered the last report at once and the new one after
# one rebuild.
tessera_test(own_write_answer_tests LABEL speed SOURCES
  api/own_write_answers_test.cpp
  services/own_writes_test.cpp
  LIBS rekordbox_fixture tessera_rbwrite)
target_compile_definitions(own_write_answer_tests PRIVATE TESSERA_COVER_FILE="${PROJECT_SOURCE_DIR}/static/brand/cover.jpg")
