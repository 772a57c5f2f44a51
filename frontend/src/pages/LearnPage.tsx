import { useState } from 'react';
import { Card, CardContent, Chip, Stack, Tab, Tabs, TextField, Typography } from '@mui/material';
import { useI18n } from '../frame/appearance';
import { PageBody, PageHeader } from './common';
import { ARTICLES, LEARN_CATEGORIES, filterArticles, type LearnCategory } from './learnArticles';

export default function LearnPage() {
  const { t, locale } = useI18n();
  const [category, setCategory] = useState<LearnCategory | 'all'>('all');
  const [query, setQuery] = useState('');
  const shown = filterArticles(ARTICLES, category, query, locale);
  return (
    <PageBody testId="page-learn">
      <PageHeader title={t('learn.title')} />
      <Stack direction="row" spacing={2} sx={{ mb: 2, alignItems: 'center', flexWrap: 'wrap', rowGap: 1 }}>
        <Tabs value={category} onChange={(_e, v: LearnCategory | 'all') => setCategory(v)} variant="scrollable">
          <Tab value="all" label={t('learn.categories.all')} />
          {LEARN_CATEGORIES.map((c) => (
            <Tab key={c} value={c} label={t(`learn.categories.${c}`)} />
          ))}
        </Tabs>
        <TextField size="small" type="search" label={t('learn.search')} value={query} onChange={(e) => setQuery(e.target.value)} />
      </Stack>
      {shown.length === 0 && <Typography color="text.secondary">{t('learn.noMatches')}</Typography>}
      <Stack spacing={2}>
        {shown.map((a) => (
          <Card key={a.id} variant="outlined" data-testid={`article-${a.id}`}>
            <CardContent>
              <Stack direction="row" spacing={1} sx={{ alignItems: 'center', mb: 1, flexWrap: 'wrap', rowGap: 0.5 }}>
                <Typography variant="h6" component="h2" sx={{ flex: 1 }}>
                  {a.title[locale]}
                </Typography>
                <Chip size="small" color="primary" variant="outlined" label={t(`learn.categories.${a.category}`)} />
                {a.tags.map((tag) => (
                  <Chip key={tag} size="small" label={tag} />
                ))}
              </Stack>
              {a.paragraphs.map((p, i) => (
                <Typography key={i} sx={{ mb: 1 }}>
                  {p[locale]}
                </Typography>
              ))}
              <Typography variant="body2" color="text.secondary">
                {t('learn.source', { source: a.source })}
              </Typography>
            </CardContent>
          </Card>
        ))}
      </Stack>
    </PageBody>
  );
}
